// Decoding by walking the wire against the descriptors, encoding through the
// generated code of libprotobuf.
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "ostrel/kivo_types/item_proto.h"
#include "wire.h"

namespace ostrel::kivo_types {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

void silence_protobuf_logging() {
  static std::once_flag once;
  std::call_once(once, [] { gp::SetLogHandler(nullptr); });
}

namespace {

// How a known field is read; one per field of the message.
enum class Kind : std::uint8_t { String, Bytes, Enum, UInt32, Int32, Int64, Message };

struct MessageInfo;

struct Slot {
  const FD* field = nullptr;
  std::uint32_t tag = 0;  // the one tag under which the field is known
  Kind kind = Kind::String;
  const MessageInfo* child = nullptr;
};

// The fields of one message type indexed by field number.
struct MessageInfo {
  std::vector<Slot> by_number;
  const Slot* find(std::uint32_t tag) const {
    std::uint32_t number = tag >> 3;
    if (number >= by_number.size()) return nullptr;
    const Slot& s = by_number[number];
    return s.field != nullptr && s.tag == tag ? &s : nullptr;
  }
};

class InfoTable {
 public:
  const MessageInfo* get(const gp::Descriptor* d) {
    auto it = infos_.find(d);
    if (it != infos_.end()) return it->second.get();
    // In the table before the children: the schema may recurse.
    MessageInfo* raw = infos_.try_emplace(d, std::make_unique<MessageInfo>()).first->second.get();
    int max_number = 0;
    for (int i = 0; i < d->field_count(); ++i) max_number = std::max(max_number, d->field(i)->number());
    raw->by_number.resize(static_cast<std::size_t>(max_number) + 1);
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      Slot& s = raw->by_number[static_cast<std::size_t>(f->number())];
      s.field = f;
      std::uint32_t wire_type = wire::kLengthDelimited;
      switch (f->type()) {
        case FD::TYPE_STRING: s.kind = Kind::String; break;
        case FD::TYPE_BYTES: s.kind = Kind::Bytes; break;
        case FD::TYPE_ENUM: s.kind = Kind::Enum; wire_type = wire::kVarint; break;
        case FD::TYPE_UINT32: s.kind = Kind::UInt32; wire_type = wire::kVarint; break;
        case FD::TYPE_INT32: s.kind = Kind::Int32; wire_type = wire::kVarint; break;
        case FD::TYPE_INT64: s.kind = Kind::Int64; wire_type = wire::kVarint; break;
        case FD::TYPE_MESSAGE: s.kind = Kind::Message; break;
        default:
          throw std::logic_error(fmt::format("field type of {} not supported by the item decoder", f->full_name()));
      }
      s.tag = (static_cast<std::uint32_t>(f->number()) << 3) | wire_type;
      if (s.kind == Kind::Message) s.child = get(f->message_type());
    }
    return raw;
  }

 private:
  std::map<const gp::Descriptor*, std::unique_ptr<MessageInfo>> infos_;
};

const MessageInfo& item_info() {
  static const MessageInfo* info = [] {
    static InfoTable table;
    return table.get(pb::Item::descriptor());
  }();
  return *info;
}

base::Result<void> fail_with(base::Error e) { return std::unexpected(std::move(e)); }

base::Result<void> merge(wire::Reader& in, gp::Message* msg, const MessageInfo& info);

base::Result<void> read_known(wire::Reader& in, gp::Message* msg, const gp::Reflection* r, const Slot& s) {
  const FD* f = s.field;
  switch (s.kind) {
    case Kind::String:
    case Kind::Bytes: {
      auto v = in.read_length_delimited();
      if (!v) return fail_with(std::move(v.error()));
      if (s.kind == Kind::String && !base::is_valid_utf8(*v)) {
        return fail_with(wire::wire_error("Invalid UTF-8 sequence"));
      }
      if (f->is_repeated()) {
        r->AddString(msg, f, std::string(*v));
      } else {
        r->SetString(msg, f, std::string(*v));
      }
      return {};
    }
    case Kind::Enum:
    case Kind::Int32: {
      auto v = in.read_int32();
      if (!v) return fail_with(std::move(v.error()));
      if (s.kind == Kind::Enum) {
        f->is_repeated() ? r->AddEnumValue(msg, f, *v) : r->SetEnumValue(msg, f, *v);
      } else {
        f->is_repeated() ? r->AddInt32(msg, f, *v) : r->SetInt32(msg, f, *v);
      }
      return {};
    }
    case Kind::UInt32: {
      auto v = in.read_varint32();
      if (!v) return fail_with(std::move(v.error()));
      f->is_repeated() ? r->AddUInt32(msg, f, *v) : r->SetUInt32(msg, f, *v);
      return {};
    }
    case Kind::Int64: {
      auto v = in.read_varint64();
      if (!v) return fail_with(std::move(v.error()));
      auto value = static_cast<std::int64_t>(*v);
      f->is_repeated() ? r->AddInt64(msg, f, value) : r->SetInt64(msg, f, value);
      return {};
    }
    case Kind::Message: {
      auto saved = in.enter();
      if (!saved) return fail_with(std::move(saved.error()));
      gp::Message* sub;
      if (f->is_repeated()) {
        sub = r->AddMessage(msg, f);
      } else {
        // A new record replaces an earlier one; for a oneof member this also
        // drops whichever member was set before, the same one included.
        r->ClearField(msg, f);
        sub = r->MutableMessage(msg, f);
      }
      auto ok = merge(in, sub, *s.child);
      if (!ok) return ok;
      in.leave(*saved);
      return {};
    }
  }
  return {};
}

base::Result<void> read_unknown(wire::Reader& in, gp::Message* msg, const gp::Reflection* r, std::uint32_t tag) {
  if (auto ok = wire::check_tag(tag); !ok) return ok;
  int number = static_cast<int>(tag >> 3);
  switch (tag & 7) {
    case wire::kVarint: {
      auto v = in.read_varint64();
      if (!v) return fail_with(std::move(v.error()));
      r->MutableUnknownFields(msg)->AddVarint(number, *v);
      return {};
    }
    case wire::kFixed64: {
      auto v = in.read_fixed64();
      if (!v) return fail_with(std::move(v.error()));
      r->MutableUnknownFields(msg)->AddFixed64(number, *v);
      return {};
    }
    case wire::kLengthDelimited: {
      auto v = in.read_length_delimited();
      if (!v) return fail_with(std::move(v.error()));
      r->MutableUnknownFields(msg)->AddLengthDelimited(number, std::string(*v));
      return {};
    }
    case wire::kFixed32: {
      auto v = in.read_fixed32();
      if (!v) return fail_with(std::move(v.error()));
      r->MutableUnknownFields(msg)->AddFixed32(number, *v);
      return {};
    }
    case wire::kStartGroup:
      return in.skip_group();  // kept nowhere
    default:
      return fail_with(wire::wire_error("Unexpected wire type"));
  }
}

base::Result<void> merge(wire::Reader& in, gp::Message* msg, const MessageInfo& info) {
  const gp::Reflection* r = msg->GetReflection();
  while (!in.at_end()) {
    auto tag = in.read_varint32();
    if (!tag) return fail_with(std::move(tag.error()));
    const Slot* s = info.find(*tag);
    auto ok = s != nullptr ? read_known(in, msg, r, *s) : read_unknown(in, msg, r, *tag);
    if (!ok) return ok;
  }
  return {};
}

// The runtime would write invalid UTF-8 as it is (logging a complaint); the
// content must stay readable by every client, so it is refused beforehand.
bool strings_valid(const gp::Message& msg) {
  const gp::Reflection* r = msg.GetReflection();
  std::vector<const FD*> fields;
  r->ListFields(msg, &fields);
  std::string scratch;
  for (const FD* f : fields) {
    if (f->type() == FD::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          if (!base::is_valid_utf8(r->GetRepeatedStringReference(msg, f, i, &scratch))) return false;
        }
      } else if (!base::is_valid_utf8(r->GetStringReference(msg, f, &scratch))) {
        return false;
      }
    } else if (f->type() == FD::TYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          if (!strings_valid(r->GetRepeatedMessage(msg, f, i))) return false;
        }
      } else if (!strings_valid(r->GetMessage(msg, f))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace detail {
// Shared with the other content messages' decoders in this library.
base::Result<void> merge_message(std::span<const std::uint8_t> bytes, gp::Message& msg) {
  wire::Reader in(bytes);
  static InfoTable* table = new InfoTable;
  static std::mutex mutex;
  const MessageInfo* info;
  {
    std::lock_guard lock(mutex);
    info = table->get(msg.GetDescriptor());
  }
  return merge(in, &msg, *info);
}
}  // namespace detail

base::Result<pb::Item> decode_item_proto(std::span<const std::uint8_t> bytes) {
  silence_protobuf_logging();
  pb::Item item;
  wire::Reader in(bytes);
  auto ok = merge(in, &item, item_info());
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!in.at_end()) return std::unexpected(wire::wire_error("Unexpected EOF"));
  return item;
}

base::Result<base::SecretBytes> encode_item_proto(const pb::Item& item) {
  silence_protobuf_logging();
  if (!strings_valid(item)) return std::unexpected(wire::wire_error("Invalid UTF-8 sequence"));
  std::size_t size = item.ByteSizeLong();
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(wire::wire_error(fmt::format("Encoded message size {} is too large", size)));
  }
  base::SecretBytes out(size);
  std::uint8_t* end = item.SerializeWithCachedSizesToArray(out.data());
  if (static_cast<std::size_t>(end - out.data()) != size) {
    throw std::logic_error("item encoding wrote another length than it computed");
  }
  return out;
}

void copy_unknown_fields(const gp::Message& source, gp::Message& target) {
  const gp::Descriptor* d = target.GetDescriptor();
  if (source.GetDescriptor() != d) throw std::logic_error("wrong message type");
  const gp::Reflection* rs = source.GetReflection();
  const gp::Reflection* rt = target.GetReflection();
  gp::UnknownFieldSet* unknown = rt->MutableUnknownFields(&target);
  unknown->Clear();
  unknown->MergeFrom(rs->GetUnknownFields(source));
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_repeated() || f->cpp_type() != FD::CPPTYPE_MESSAGE) continue;
    if (rs->HasField(source, f) && rt->HasField(target, f)) {
      copy_unknown_fields(rs->GetMessage(source, f), *rt->MutableMessage(&target, f));
    }
  }
}

}  // namespace ostrel::kivo_types
