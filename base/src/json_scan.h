// The scan that JSON strings share in both directions: the run of bytes
// that a string may hold as they are, up to the first quote, backslash or
// control character.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base::json::detail {

inline bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The number of bytes at `p` (of `n`) before the first special byte, or `n`.
// Eight bytes at a time: a byte equal to the quote or the backslash, or below
// 0x20, sets the high bit of its lane. A borrow can only mark lanes above
// a truly marked one, so the lowest marked lane is the answer.
inline std::size_t plain_run(const char* p, std::size_t n) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      const std::uint64_t marked = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                    ((word - kOnes * 0x20) & ~word)) &
                                   kHighs;
      if (marked != 0) return i + static_cast<std::size_t>(std::countr_zero(marked) / 8);
    }
  }
  for (; i < n; ++i) {
    if (is_string_special(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

}  // namespace base::json::detail
