// The SSH wire encoding (RFC 4251 section 5) of key blobs, private-key
// sections and agent messages: big-endian integers, length-prefixed strings
// and multiple-precision integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace kivo::ssh {

// A bounds-checked cursor over encoded bytes; every read can fail, and a
// failed read leaves the cursor where it was.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> data) : data_(data) {}

  base::Result<std::uint8_t> read_u8();
  base::Result<std::uint32_t> read_u32();
  // Exactly `n` raw bytes.
  base::Result<std::span<const std::uint8_t>> read_bytes(std::size_t n);
  // A string: a 32-bit length, then that many bytes.
  base::Result<std::span<const std::uint8_t>> read_string();
  // A string read as text (its bytes unchanged).
  base::Result<std::string_view> read_text();
  // A non-negative mpint, as its magnitude without leading zero bytes. A
  // negative value or a non-minimal encoding fails.
  base::Result<std::span<const std::uint8_t>> read_mpint();

  bool empty() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Appends encoded values to a zeroizing buffer, so that private sections
// never leave one.
class WireWriter {
 public:
  void write_u8(std::uint8_t v) { out_.push_back(v); }
  void write_u32(std::uint32_t v);
  void write_bytes(std::span<const std::uint8_t> bytes) { out_.append(bytes); }
  void write_string(std::span<const std::uint8_t> bytes);
  void write_text(std::string_view text);
  // An mpint from an unsigned big-endian magnitude (leading zeros dropped, a
  // zero byte added when the top bit is set).
  void write_mpint(std::span<const std::uint8_t> magnitude);

  std::size_t size() const { return out_.size(); }
  std::span<const std::uint8_t> bytes() const { return out_.span(); }
  base::SecretBytes take() && { return std::move(out_); }

 private:
  base::SecretBytes out_;
};

}  // namespace kivo::ssh
