// The build rules of the two data sets, as constant expressions: the word
// list asserts its rule at compile time, and the tests call both to report the
// first rule that a list breaks.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ostrel::kivo_common {

// Characters in a UTF-8 text (lead bytes; the lists hold valid UTF-8 only).
constexpr std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

constexpr bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

constexpr bool contains_char(std::string_view s, std::string_view set) {
  for (char c : s) {
    for (char x : set) {
      if (c == x) return true;
    }
  }
  return false;
}

// Byte order, as unsigned bytes.
constexpr int compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

inline constexpr std::string_view kPatternChars = ".?*+[]$";

// The first rule that `words` (a list with size() and an index operator that
// gives string views) breaks, or the empty text.
template <class Words>
constexpr std::string_view word_list_violation(const Words& words) {
  if (words.size() != 7775) return "count";
  std::array<std::size_t, 10> by_length{};
  std::size_t total = 0;
  std::size_t hyphenated = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w.size() < 3 || w.size() > 9) return "word length";
    for (char c : w) {
      if (!((c >= 'a' && c <= 'z') || c == '-')) return "alphabet";
    }
    if (contains_char(w, "-")) ++hyphenated;
    if (i > 0 && compare_bytes(words[i - 1], w) >= 0) return "ascending byte order";
    ++by_length[w.size()];
    total += w.size();
  }
  constexpr std::array<std::size_t, 10> kHistogram{0, 0, 0, 82, 467, 928, 1371, 1591, 1779, 1557};
  if (by_length != kHistogram) return "length histogram";
  if (total != 54362) return "total characters";
  if (hyphenated != 4) return "hyphenated words";
  constexpr std::array<std::string_view, 10> kFirst{"abacus",  "abdomen", "abdominal", "abide",    "abiding",
                                                    "ability", "ablaze",  "able",      "abnormal", "abrasion"};
  constexpr std::array<std::string_view, 10> kLast{"zips",   "zit",       "zodiac",    "zombie",  "zone",
                                                   "zoning", "zookeeper", "zoologist", "zoology", "zoom"};
  for (std::size_t i = 0; i < 10; ++i) {
    if (words[i] != kFirst[i]) return "first words";
    if (words[words.size() - 10 + i] != kLast[i]) return "last words";
  }
  return {};
}

// The first rule that `entries` breaks, or the empty text. Case beyond ASCII
// needs the Unicode tables and is checked by the tests.
template <class Entries>
constexpr std::string_view common_passwords_violation(const Entries& entries) {
  if (entries.size() != 9840) return "count";
  std::size_t non_ascii = 0, with_space = 0, with_pattern = 0;
  std::size_t min_chars = 1000, max_chars = 0, min_bytes = 1000, max_bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view e = entries[i];
    for (char c : e) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7F) return "control character";
      if (b >= 'A' && b <= 'Z') return "upper-case letter";
    }
    const std::size_t chars = utf8_length(e);
    min_chars = chars < min_chars ? chars : min_chars;
    max_chars = chars > max_chars ? chars : max_chars;
    min_bytes = e.size() < min_bytes ? e.size() : min_bytes;
    max_bytes = e.size() > max_bytes ? e.size() : max_bytes;
    if (!is_ascii(e)) ++non_ascii;
    if (contains_char(e, " ")) ++with_space;
    if (contains_char(e, kPatternChars)) ++with_pattern;
    if (i > 0) {
      const std::size_t before = utf8_length(entries[i - 1]);
      // Longest first; equal lengths in strictly descending byte order, which
      // also makes the entries distinct.
      if (before < chars || (before == chars && compare_bytes(entries[i - 1], e) <= 0)) return "order";
    }
  }
  if (min_chars != 4 || max_chars != 38) return "length in characters";
  if (min_bytes != 4 || max_bytes != 72) return "length in bytes";
  if (non_ascii != 45) return "non-ASCII entries";
  if (with_space != 2) return "entries with a space";
  if (with_pattern != 42) return "entries with pattern characters";
  return {};
}

}  // namespace ostrel::kivo_common
