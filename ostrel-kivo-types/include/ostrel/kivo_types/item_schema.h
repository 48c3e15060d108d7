// The item schema at run time: its serialized FileDescriptorProto, carried in
// the program, and the descriptors that reflection works with.
//
// `item_schema_bytes` is the standard serialization of item_v1.proto's
// FileDescriptorProto (every field with its JSON name, no options, no source
// information), produced by protoc when the library is built. The first call
// of `item_schema` decodes it once and links it against the generated code:
// the stored schema must be exactly the one the generated classes were built
// from, with a generated type for every message and every oneof. Encoding and
// decoding never need it; reflection, the text form and the edit walk do.
//
// Every cell is a thread-safe one-time initialisation that is never released.
// A failure is an internal fault of the build (a std::logic_error).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/kivo_types/item_v1.pb.h"

namespace ostrel::kivo_types {

// The 5,311 bytes of the stored schema.
std::span<const std::uint8_t> item_schema_bytes();

// The stored schema, decoded on first use.
const google::protobuf::FileDescriptorProto& item_schema_proto();

// The linked file descriptor of item_v1.proto.
const google::protobuf::FileDescriptor* item_schema();

// The message or enum of `file` whose name relative to the package is `name`
// ("Item", "AutofillUrl.Mode"); null when there is none. Names with the
// package prefix and types of the file's dependencies are not found.
const google::protobuf::Descriptor* message_by_name(const google::protobuf::FileDescriptor* file,
                                                    std::string_view name);
const google::protobuf::EnumDescriptor* enum_by_name(const google::protobuf::FileDescriptor* file,
                                                     std::string_view name);

// Whether `item_schema` has been built in this process.
bool item_schema_built();

namespace detail {
std::string package_relative_name(const std::string& full_name);
}

// The descriptor of a generated item message type, looked up once by name.
template <class T>
const google::protobuf::Descriptor* descriptor() {
  static const google::protobuf::Descriptor* cell = [] {
    const auto* d = message_by_name(item_schema(), detail::package_relative_name(T::descriptor()->full_name()));
    if (d == nullptr) throw std::logic_error("item message missing from the stored schema");
    return d;
  }();
  return cell;
}

// The descriptor of a generated item enum type (WifiSecurity, CardType,
// AutofillUrl_Mode), looked up once by name.
template <class E>
const google::protobuf::EnumDescriptor* enum_descriptor() {
  static const google::protobuf::EnumDescriptor* cell = [] {
    const auto* d = enum_by_name(item_schema(),
                                 detail::package_relative_name(google::protobuf::GetEnumDescriptor<E>()->full_name()));
    if (d == nullptr) throw std::logic_error("item enum missing from the stored schema");
    return d;
  }();
  return cell;
}

}  // namespace ostrel::kivo_types
