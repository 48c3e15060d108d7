// Text helpers on UTF-8 and ASCII: code points, Unicode White_Space, and
// ASCII case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Decodes the code point at `pos` and advances `pos` past it. A byte that does
// not start a well-formed sequence (also an overlong form, a surrogate or a
// value above U+10FFFF) decodes as U+FFFD and advances by one.
inline char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

// The number of code points of well-formed UTF-8 `text`: every byte that
// does not continue a sequence counts one.
inline std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// `text` without White_Space at either end. Bytes that are not well-formed
// UTF-8 are no white space and stay.
std::string_view trim_white_space(std::string_view text);

// `text` with every White_Space character removed.
std::string remove_white_space(std::string_view text);

// `text` without the ASCII white space of the C locale (space, tab, line
// feed, vertical tab, form feed, carriage return) at either end; other
// characters, U+00A0 among them, stay.
std::string_view trim_ascii_white_space(std::string_view text);

// "A" to "Z" become "a" to "z"; every other byte stays.
constexpr char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_ascii_lower(std::string_view text);

// Whether `a` and `b` are the same bytes once ASCII letters are lower-cased
// (header names, cookie attributes, log levels).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Whether `text` is one or more of the ASCII digits "0" to "9".
constexpr bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace base
