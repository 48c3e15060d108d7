#include "wire.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "ostrel/kivo_types/item_proto.h"

namespace ostrel::kivo_types::wire {

base::Error wire_error(std::string message) { return base::Error::of(ProtobufError{}, std::move(message)); }

namespace {
base::Result<void> fail_wire(const char* message) { return std::unexpected(wire_error(message)); }
}  // namespace

base::Result<std::uint32_t> Reader::read_varint32() {
  std::uint32_t value = 0;
  for (int i = 0;; ++i) {
    if (pos_ == limit_) return std::unexpected(wire_error("Unexpected EOF"));
    std::uint8_t b = data_[pos_++];
    if (i == 4 && b > 0x0F) return std::unexpected(wire_error("Incorrect varint"));
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return value;
  }
}

base::Result<std::uint64_t> Reader::read_varint64() {
  std::uint64_t value = 0;
  for (int i = 0;; ++i) {
    if (pos_ == limit_) return std::unexpected(wire_error("Unexpected EOF"));
    std::uint8_t b = data_[pos_++];
    if (i == 9 && b > 0x01) return std::unexpected(wire_error("Incorrect varint"));
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return value;
  }
}

base::Result<std::int32_t> Reader::read_int32() {
  auto raw = read_varint64();
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto value = static_cast<std::int64_t>(*raw);
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(wire_error(fmt::format("Value too large for i32: {}", value)));
  }
  return static_cast<std::int32_t>(value);
}

base::Result<std::uint32_t> Reader::read_fixed32() {
  if (limit_ - pos_ < 4) return std::unexpected(wire_error("Unexpected EOF"));
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | data_[pos_ + i];
  pos_ += 4;
  return v;
}

base::Result<std::uint64_t> Reader::read_fixed64() {
  if (limit_ - pos_ < 8) return std::unexpected(wire_error("Unexpected EOF"));
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  return v;
}

base::Result<std::string_view> Reader::read_length_delimited() {
  auto len = read_varint32();
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len > limit_ - pos_) {
    // Inside a nested message the value overruns that message; at the top
    // level it overruns the input itself.
    return std::unexpected(wire_error(nested_ > 0 ? "Truncated message" : "Unexpected EOF"));
  }
  std::string_view view(reinterpret_cast<const char*>(data_ + pos_), *len);
  pos_ += *len;
  return view;
}

base::Result<std::size_t> Reader::enter() {
  if (depth_ >= recursion_limit_) return std::unexpected(wire_error("Over recursion limit"));
  auto len = read_varint64();
  if (!len) return std::unexpected(std::move(len.error()));
  std::uint64_t pos = pos_;
  if (*len > std::numeric_limits<std::uint64_t>::max() - pos) {
    return std::unexpected(wire_error("Limit overflow"));
  }
  if (pos + *len > limit_) {
    return std::unexpected(wire_error("New limit must not be greater than current limit"));
  }
  std::size_t saved = limit_;
  limit_ = static_cast<std::size_t>(pos + *len);
  ++depth_;
  ++nested_;
  return saved;
}

base::Result<void> check_tag(std::uint32_t tag) {
  std::uint32_t type = tag & 7;
  if ((tag >> 3) == 0 || type == 6 || type == 7) return fail_wire("Incorrect tag");
  return {};
}

base::Result<void> Reader::skip_value(std::uint32_t wire_type) {
  switch (wire_type) {
    case kVarint:
      if (auto v = read_varint64(); !v) return std::unexpected(std::move(v.error()));
      return {};
    case kFixed64:
      if (auto v = read_fixed64(); !v) return std::unexpected(std::move(v.error()));
      return {};
    case kLengthDelimited:
      if (auto v = read_length_delimited(); !v) return std::unexpected(std::move(v.error()));
      return {};
    case kFixed32:
      if (auto v = read_fixed32(); !v) return std::unexpected(std::move(v.error()));
      return {};
    case kStartGroup:
      return skip_group();
    default:
      return fail_wire("Unexpected wire type");
  }
}

// Every start group met inside counts one nesting level. The group ends at
// its end-group marker, or with the message that holds it: its content is
// dropped either way, so nothing is lost by not insisting on the marker.
base::Result<void> Reader::skip_group() {
  while (!at_end()) {
    auto tag = read_varint32();
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (auto ok = check_tag(*tag); !ok) return ok;
    std::uint32_t type = *tag & 7;
    if (type == kEndGroup) return {};
    if (type == kStartGroup) {
      if (depth_ >= recursion_limit_) return fail_wire("Over recursion limit");
      ++depth_;
      auto inner = skip_group();
      --depth_;
      if (!inner) return inner;
      continue;
    }
    if (auto ok = skip_value(type); !ok) return ok;
  }
  return {};
}

base::Result<void> skip_field(Reader& in, std::uint32_t tag) {
  if (auto ok = check_tag(tag); !ok) return ok;
  return in.skip_value(tag & 7);
}

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_string(std::string& out, std::uint32_t number, std::string_view value) {
  put_tag(out, number, kLengthDelimited);
  put_varint(out, value.size());
  out.append(value);
}

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace ostrel::kivo_types::wire
