// A bounds-checked reader over a byte span: every read checks the remaining
// length first and fails with a message naming what was being read.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "ostrel/openpgp/types.h"

namespace ostrel::openpgp {

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }
  std::span<const std::uint8_t> consumed() const { return data_.first(pos_); }

  base::Result<std::uint8_t> u8(std::string_view what) {
    if (remaining() < 1) return truncated(what);
    return data_[pos_++];
  }
  base::Result<std::uint16_t> u16(std::string_view what) {
    if (remaining() < 2) return truncated(what);
    std::uint16_t v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  base::Result<std::uint32_t> u32(std::string_view what) {
    if (remaining() < 4) return truncated(what);
    std::uint32_t v = (std::uint32_t(data_[pos_]) << 24) | (std::uint32_t(data_[pos_ + 1]) << 16) |
                      (std::uint32_t(data_[pos_ + 2]) << 8) | std::uint32_t(data_[pos_ + 3]);
    pos_ += 4;
    return v;
  }
  base::Result<std::span<const std::uint8_t>> take(std::size_t n, std::string_view what) {
    if (remaining() < n) return truncated(what);
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  base::Result<Bytes> bytes(std::size_t n, std::string_view what) {
    auto s = take(n, what);
    if (!s) return std::unexpected(s.error());
    return Bytes(s->begin(), s->end());
  }
  // A multi-precision integer: 2-byte bit count and ceil(bits/8) bytes.
  // Returned without leading zero bytes.
  base::Result<Bytes> mpi(std::string_view what) {
    auto bits = u16(what);
    if (!bits) return std::unexpected(bits.error());
    auto body = take((std::size_t(*bits) + 7) / 8, what);
    if (!body) return std::unexpected(body.error());
    std::size_t i = 0;
    while (i < body->size() && (*body)[i] == 0) ++i;
    return Bytes(body->begin() + i, body->end());
  }

 private:
  std::unexpected<base::Error> truncated(std::string_view what) const {
    return std::unexpected(base::Error("Malformed packet: truncated " + std::string(what)));
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

inline void put_u16(Bytes& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
inline void put(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace ostrel::openpgp
