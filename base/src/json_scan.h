// The scan that JSON strings share in both directions: the run of bytes
// that a string may hold as they are, up to the first quote, backslash or
// control character.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json::detail {

inline bool is_string_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The number of bytes at `p` (of `n`) before the first special byte, or `n`.
// Sixteen bytes at a time where SSE2 is there: a lane is special when it
// equals the quote or the backslash, or when it is below 0x20 (unsigned: the
// saturating subtraction of 0x1F leaves zero only for bytes up to 0x1F).
// Then eight at a time: a byte equal to the quote or the backslash, or below
// 0x20, sets the high bit of its lane. A borrow can only mark lanes above
// a truly marked one, so the lowest marked lane is the answer.
inline std::size_t plain_run(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(v, below_space), zero);
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
#endif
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
