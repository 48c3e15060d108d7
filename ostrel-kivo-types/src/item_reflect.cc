#include "ostrel/kivo_types/item_reflect.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <stdexcept>

#include "ostrel/kivo_types/item_proto.h"
#include "ostrel/kivo_types/item_schema.h"

namespace ostrel::kivo_types {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

FieldAccessor::FieldAccessor(const FD* field, AccessorKind kind) : field_(field), kind_(kind) {}

void FieldAccessor::check(const gp::Message& msg) const {
  if (msg.GetDescriptor() != field_->containing_type()) throw std::logic_error("wrong message type");
}

bool FieldAccessor::is_set(const gp::Message& msg) const {
  check(msg);
  if (kind_ == AccessorKind::List) return msg.GetReflection()->FieldSize(msg, field_) > 0;
  return msg.GetReflection()->HasField(msg, field_);
}

std::optional<std::string> FieldAccessor::get_bytes(const gp::Message& msg) const {
  check(msg);
  if (field_->cpp_type() != FD::CPPTYPE_STRING || field_->is_repeated()) throw std::logic_error("wrong type");
  if (!msg.GetReflection()->HasField(msg, field_)) return std::nullopt;
  return msg.GetReflection()->GetString(msg, field_);
}

std::optional<std::uint32_t> FieldAccessor::get_uint32(const gp::Message& msg) const {
  check(msg);
  if (field_->cpp_type() != FD::CPPTYPE_UINT32 || field_->is_repeated()) throw std::logic_error("wrong type");
  if (!msg.GetReflection()->HasField(msg, field_)) return std::nullopt;
  return msg.GetReflection()->GetUInt32(msg, field_);
}

std::optional<int> FieldAccessor::get_enum(const gp::Message& msg) const {
  check(msg);
  if (field_->cpp_type() != FD::CPPTYPE_ENUM || field_->is_repeated()) throw std::logic_error("wrong type");
  if (!msg.GetReflection()->HasField(msg, field_)) return std::nullopt;
  return msg.GetReflection()->GetEnumValue(msg, field_);
}

const gp::Message* FieldAccessor::get_message(const gp::Message& msg) const {
  check(msg);
  if (kind_ != AccessorKind::MessageField && kind_ != AccessorKind::OneofMember) throw std::logic_error("wrong type");
  if (!msg.GetReflection()->HasField(msg, field_)) return nullptr;
  return &msg.GetReflection()->GetMessage(msg, field_);
}

gp::Message* FieldAccessor::mutable_message(gp::Message& msg) const {
  check(msg);
  if (kind_ != AccessorKind::MessageField && kind_ != AccessorKind::OneofMember) {
    throw std::logic_error("not implemented");
  }
  return msg.GetReflection()->MutableMessage(&msg, field_);
}

int FieldAccessor::list_size(const gp::Message& msg) const {
  check(msg);
  if (kind_ != AccessorKind::List) throw std::logic_error("wrong type");
  return msg.GetReflection()->FieldSize(msg, field_);
}

void FieldAccessor::set_bytes(gp::Message& msg, std::string value) const {
  check(msg);
  if (field_->cpp_type() != FD::CPPTYPE_STRING || field_->is_repeated()) throw std::logic_error("wrong type");
  msg.GetReflection()->SetString(&msg, field_, std::move(value));
}

void FieldAccessor::set_uint32(gp::Message& msg, std::uint32_t value) const {
  check(msg);
  if (field_->cpp_type() != FD::CPPTYPE_UINT32 || field_->is_repeated()) throw std::logic_error("wrong type");
  msg.GetReflection()->SetUInt32(&msg, field_, value);
}

void FieldAccessor::set_enum(gp::Message& msg, int value) const {
  check(msg);
  if (field_->cpp_type() != FD::CPPTYPE_ENUM || field_->is_repeated()) throw std::logic_error("wrong type");
  msg.GetReflection()->SetEnumValue(&msg, field_, value);
}

void FieldAccessor::set_message(gp::Message& msg, std::unique_ptr<gp::Message> value) const {
  check(msg);
  if (kind_ != AccessorKind::MessageField && kind_ != AccessorKind::OneofMember) throw std::logic_error("wrong type");
  if (value == nullptr || value->GetDescriptor() != field_->message_type()) throw std::logic_error("wrong type");
  msg.GetReflection()->SetAllocatedMessage(&msg, value.release(), field_);
}

void FieldAccessor::clear(gp::Message& msg) const {
  check(msg);
  const gp::Reflection* r = msg.GetReflection();
  if (kind_ == AccessorKind::OneofMember) {
    if (r->HasField(msg, field_)) {
      r->ClearField(&msg, field_);
      r->MutableMessage(&msg, field_);
    }
    return;
  }
  r->ClearField(&msg, field_);
}

namespace {

MessageRegistration build_registration(const gp::Descriptor* d) {
  MessageRegistration reg;
  reg.name = detail::package_relative_name(d->full_name());
  reg.fields.reserve(static_cast<std::size_t>(d->field_count()));
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    AccessorKind kind;
    if (f->is_repeated()) {
      kind = AccessorKind::List;
    } else if (f->real_containing_oneof() != nullptr) {
      kind = AccessorKind::OneofMember;
    } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      kind = AccessorKind::MessageField;
    } else if (f->has_presence()) {
      kind = AccessorKind::OptionalValue;
    } else {
      kind = AccessorKind::PlainValue;
    }
    reg.fields.emplace_back(f, kind);
  }
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) reg.oneofs.push_back(d->oneof_decl(i)->name());
  reg.default_instance = gp::MessageFactory::generated_factory()->GetPrototype(d);
  return reg;
}

}  // namespace

const std::vector<MessageRegistration>& message_registrations() {
  static const std::vector<MessageRegistration>* cell = [] {
    silence_protobuf_logging();
    const gp::FileDescriptor* file = pb::Item::descriptor()->file();
    auto* regs = new std::vector<MessageRegistration>;
    regs->reserve(static_cast<std::size_t>(file->message_type_count()));
    for (int i = 0; i < file->message_type_count(); ++i) regs->push_back(build_registration(file->message_type(i)));
    return regs;
  }();
  return *cell;
}

const MessageRegistration* message_registration(const gp::Descriptor* type) {
  if (type == nullptr || type->file() != pb::Item::descriptor()->file()) return nullptr;
  return &message_registrations()[static_cast<std::size_t>(type->index())];
}

std::unique_ptr<gp::Message> MessageRegistration::new_instance() const {
  return std::unique_ptr<gp::Message>(default_instance->New());
}

std::unique_ptr<gp::Message> MessageRegistration::clone(const gp::Message& msg) const {
  if (msg.GetDescriptor() != default_instance->GetDescriptor()) throw std::logic_error("wrong message type");
  auto copy = new_instance();
  copy->CopyFrom(msg);
  return copy;
}

bool MessageRegistration::equals(const gp::Message& a, const gp::Message& b) const {
  if (a.GetDescriptor() != default_instance->GetDescriptor() || b.GetDescriptor() != a.GetDescriptor()) {
    throw std::logic_error("wrong message type");
  }
  return messages_equal(a, b);
}

bool messages_equal(const gp::Message& a, const gp::Message& b) {
  if (a.GetDescriptor() != b.GetDescriptor()) throw std::logic_error("wrong message type");
  return gp::util::MessageDifferencer::Equals(a, b);
}

std::string display_form(const gp::Message& msg, bool multi_line) {
  (void)item_schema();  // the first display builds the schema
  gp::TextFormat::Printer printer;
  printer.SetSingleLineMode(!multi_line);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(msg, &out);
  if (!multi_line && !out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace ostrel::kivo_types
