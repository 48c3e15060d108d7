// Reflective access to the item messages: one registration per message of
// item_v1.proto with its field accessors, its oneofs and its factory.
//
// The accessors work on a message of any item type through the runtime's
// message interface and follow the presence rules of proto3:
//   plain value    singular string, bytes, uint32, enum: set when it differs
//                  from its default (an undeclared enum number is set);
//   message field  a singular message outside a oneof: set when present;
//   optional value `Metadata.custom_icon`: set when present, even empty;
//   list           every repeated field;
//   oneof member   a member of `content` (Content, ExtraField): set while it
//                  is the current member.
// A message of another type, a value of another type ("wrong type") or
// mutable access to a value ("not implemented") is a programming error and
// throws std::logic_error.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::kivo_types {

enum class AccessorKind { PlainValue, MessageField, OptionalValue, List, OneofMember };

class FieldAccessor {
 public:
  FieldAccessor(const google::protobuf::FieldDescriptor* field, AccessorKind kind);

  const std::string& name() const { return field_->name(); }
  AccessorKind kind() const { return kind_; }
  const google::protobuf::FieldDescriptor* field() const { return field_; }
  // The message type of a message field, oneof member or list of messages;
  // null for values and lists of strings.
  const google::protobuf::Descriptor* message_type() const { return field_->message_type(); }

  // get: whether the field reads as set.
  bool is_set(const google::protobuf::Message& msg) const;
  // get of a string or bytes value (plain or optional); nullopt when not set.
  std::optional<std::string> get_bytes(const google::protobuf::Message& msg) const;
  // get of a uint32 value; nullopt when 0.
  std::optional<std::uint32_t> get_uint32(const google::protobuf::Message& msg) const;
  // get of an enum value, the raw number; nullopt when 0.
  std::optional<int> get_enum(const google::protobuf::Message& msg) const;
  // get of a message field or oneof member; null when not set.
  const google::protobuf::Message* get_message(const google::protobuf::Message& msg) const;
  // Mutable access to a message field or oneof member: stores a new empty
  // message first when it is absent (for a member: makes it current).
  google::protobuf::Message* mutable_message(google::protobuf::Message& msg) const;
  // Length of a list.
  int list_size(const google::protobuf::Message& msg) const;

  void set_bytes(google::protobuf::Message& msg, std::string value) const;
  void set_uint32(google::protobuf::Message& msg, std::uint32_t value) const;
  void set_enum(google::protobuf::Message& msg, int value) const;
  void set_message(google::protobuf::Message& msg, std::unique_ptr<google::protobuf::Message> value) const;
  // Plain value: back to its default. Message field, optional value: absent.
  // List: emptied. Oneof member: when current, a new empty message in its
  // place (it stays current); otherwise nothing.
  void clear(google::protobuf::Message& msg) const;

 private:
  void check(const google::protobuf::Message& msg) const;
  const google::protobuf::FieldDescriptor* field_;
  AccessorKind kind_;
};

struct MessageRegistration {
  std::string name;  // relative to the package: "Item", "ExtraField"
  std::vector<FieldAccessor> fields;  // declaration order
  std::vector<std::string> oneofs;    // real oneofs only ("content")
  const google::protobuf::Message* default_instance = nullptr;

  // The factory.
  std::unique_ptr<google::protobuf::Message> new_instance() const;
  std::unique_ptr<google::protobuf::Message> clone(const google::protobuf::Message& msg) const;
  // Field by field, unknown fields included; cached sizes are not compared.
  bool equals(const google::protobuf::Message& a, const google::protobuf::Message& b) const;
};

// The 23 registrations in the order of the schema.
const std::vector<MessageRegistration>& message_registrations();
// The registration of one item message type; null for any other type.
const MessageRegistration* message_registration(const google::protobuf::Descriptor* type);

// Equality of two item messages of the same type (unknown fields included).
bool messages_equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

// The display form: the protobuf text format, on one line or, with
// `multi_line`, one field per line.
std::string display_form(const google::protobuf::Message& msg, bool multi_line = false);

}  // namespace ostrel::kivo_types
