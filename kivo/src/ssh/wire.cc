/*
 * Reads and writes the SSH wire encoding: big-endian integers, length-prefixed strings and mpints.
 * The reader moves a position through its input and returns views of it, not copies, so the input
 * has to outlive them. A failed read leaves the position where it was. The writer appends to one
 * buffer.
 */
#include "kivo/ssh/wire.h"

#include <fmt/format.h>

#include "base/encoding.h"

namespace kivo::ssh {

base::Result<std::uint8_t> WireReader::read_u8() {
  if (remaining() < 1) return base::fail("unexpected end of data");
  return data_[pos_++];
}

base::Result<std::uint32_t> WireReader::read_u32() {
  // The bytes 00 00 01 02 read as 258.
  if (remaining() < 4) return base::fail("unexpected end of data");
  std::uint32_t v = (std::uint32_t{data_[pos_]} << 24) | (std::uint32_t{data_[pos_ + 1]} << 16) |
                    (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
  pos_ += 4;
  return v;
}

base::Result<std::span<const std::uint8_t>> WireReader::read_bytes(std::size_t n) {
  if (remaining() < n) return base::fail("unexpected end of data");
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

base::Result<std::span<const std::uint8_t>> WireReader::read_string() {
  // read_u32 moves past the length prefix, so the start is kept to step back when the body is too
  // short.
  std::size_t start = pos_;
  auto length = read_u32();
  if (!length) return std::unexpected(std::move(length.error()));
  if (remaining() < *length) {
    auto error = fmt::format("string of {} bytes exceeds the remaining {}", *length, remaining());
    pos_ = start;
    return base::fail(std::move(error));
  }
  return read_bytes(*length);
}

base::Result<std::string_view> WireReader::read_text() {
  auto bytes = read_string();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return base::as_text(*bytes);
}

// Returns the magnitude without its sign byte and accepts just the shortest encoding: 00 80 gives
// 80, 00 7f is refused, and zero has to be an empty string, not a single 00.
base::Result<std::span<const std::uint8_t>> WireReader::read_mpint() {
  std::size_t start = pos_;
  auto bytes = read_string();
  if (!bytes) return bytes;
  auto b = *bytes;
  if (!b.empty() && (b[0] & 0x80) != 0) {
    pos_ = start;
    return base::fail("negative mpint");
  }
  if (b.size() >= 2 && b[0] == 0 && (b[1] & 0x80) == 0) {
    pos_ = start;
    return base::fail("mpint with a needless leading zero");
  }
  if (b.size() == 1 && b[0] == 0) {
    pos_ = start;
    return base::fail("mpint zero written with a byte");
  }
  if (!b.empty() && b[0] == 0) b = b.subspan(1);
  return b;
}

void WireWriter::write_u32(std::uint32_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 24));
  out_.push_back(static_cast<std::uint8_t>(v >> 16));
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void WireWriter::write_string(std::span<const std::uint8_t> bytes) {
  // The prefix has 32 bits, so the size has to fit in them.
  write_u32(static_cast<std::uint32_t>(bytes.size()));
  out_.append(bytes);
}

void WireWriter::write_text(std::string_view text) { write_string(base::as_bytes(text)); }

// Writes the form read_mpint accepts. Leading zeros are dropped, then one is put back if the top
// bit is set, so the number does not read as negative. A magnitude of 00 00 80 becomes 00 00 00 02
// 00 80; zero becomes a length of 0 with no bytes.
void WireWriter::write_mpint(std::span<const std::uint8_t> magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
  bool pad = !magnitude.empty() && (magnitude[0] & 0x80) != 0;
  write_u32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  out_.append(magnitude);
}

}  // namespace kivo::ssh
