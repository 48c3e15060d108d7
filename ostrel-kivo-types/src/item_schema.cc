#include "ostrel/kivo_types/item_schema.h"

#include <atomic>
#include <stdexcept>

#include "ostrel/kivo_types/item_proto.h"
#include "ostrel/kivo_types/item_reflect.h"

namespace ostrel::kivo_types {

namespace gp = google::protobuf;

namespace {

constexpr std::string_view kPackage = "ostrel_kivo_item_v1";

std::atomic<bool> g_built{false};

// The schema that the generated code carries, in the stored form: libprotobuf
// keeps JSON names out of its embedded copy, so they are added back.
std::string generated_schema_bytes(const gp::FileDescriptor* file) {
  gp::FileDescriptorProto proto;
  file->CopyTo(&proto);
  file->CopyJsonNameTo(&proto);
  std::string out;
  proto.SerializeToString(&out);
  return out;
}

const gp::FileDescriptor* build_item_schema() {
  silence_protobuf_logging();
  const gp::FileDescriptorProto& stored = item_schema_proto();
  const gp::FileDescriptor* file = pb::Item::descriptor()->file();
  // Link: every type name of the stored schema must resolve, exactly as in the
  // generated file (which the runtime has linked against its dependency).
  if (file->name() != stored.name() || file->dependency_count() != 1 ||
      file->dependency(0) != gp::Timestamp::descriptor()->file()) {
    throw std::logic_error("item schema: the generated file does not match the stored schema");
  }
  auto bytes = item_schema_bytes();
  if (generated_schema_bytes(file) != std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
    throw std::logic_error("item schema: the stored schema differs from the generated code");
  }
  // Pair every message and every real oneof with its registration.
  const auto& registrations = message_registrations();
  if (static_cast<int>(registrations.size()) != stored.message_type_size()) {
    throw std::logic_error("item schema: a message has no registration");
  }
  for (int i = 0; i < stored.message_type_size(); ++i) {
    const auto& m = stored.message_type(i);
    const MessageRegistration& reg = registrations[static_cast<std::size_t>(i)];
    if (reg.name != m.name()) throw std::logic_error("item schema: registration order differs from the schema");
    std::size_t real_oneofs = 0;
    for (int o = 0; o < m.oneof_decl_size(); ++o) {
      bool synthetic = false;
      for (const auto& f : m.field()) {
        if (f.has_oneof_index() && f.oneof_index() == o && f.proto3_optional()) synthetic = true;
      }
      if (synthetic) continue;
      if (real_oneofs >= reg.oneofs.size() || reg.oneofs[real_oneofs] != m.oneof_decl(o).name()) {
        throw std::logic_error("item schema: a oneof has no registration");
      }
      ++real_oneofs;
    }
    if (real_oneofs != reg.oneofs.size()) throw std::logic_error("item schema: a registered oneof is not in the schema");
  }
  g_built = true;
  return file;
}

}  // namespace

const gp::FileDescriptorProto& item_schema_proto() {
  static const gp::FileDescriptorProto* cell = [] {
    auto* proto = new gp::FileDescriptorProto;
    auto bytes = item_schema_bytes();
    if (!proto->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      delete proto;
      throw std::logic_error("item schema: the stored schema does not decode");
    }
    return proto;
  }();
  return *cell;
}

const gp::FileDescriptor* item_schema() {
  static const gp::FileDescriptor* cell = build_item_schema();
  return cell;
}

bool item_schema_built() { return g_built.load(); }

std::string detail::package_relative_name(const std::string& full_name) {
  std::string_view name = full_name;
  if (name.starts_with(kPackage) && name.size() > kPackage.size() && name[kPackage.size()] == '.') {
    name.remove_prefix(kPackage.size() + 1);
  }
  return std::string(name);
}

const gp::Descriptor* message_by_name(const gp::FileDescriptor* file, std::string_view name) {
  if (file == nullptr || name.empty()) return nullptr;
  std::string full = file->package().empty() ? std::string(name) : file->package() + "." + std::string(name);
  const gp::Descriptor* d = file->pool()->FindMessageTypeByName(full);
  return d != nullptr && d->file() == file ? d : nullptr;
}

const gp::EnumDescriptor* enum_by_name(const gp::FileDescriptor* file, std::string_view name) {
  if (file == nullptr || name.empty()) return nullptr;
  std::string full = file->package().empty() ? std::string(name) : file->package() + "." + std::string(name);
  const gp::EnumDescriptor* d = file->pool()->FindEnumTypeByName(full);
  return d != nullptr && d->file() == file ? d : nullptr;
}

}  // namespace ostrel::kivo_types
