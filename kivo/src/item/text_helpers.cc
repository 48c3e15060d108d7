#include "kivo/item/text_helpers.h"

#include <cstdint>

namespace kivo {

void append_extra_field_lines(std::span<const ItemExtraField> fields, std::string& out) {
  for (const auto& f : fields) {
    out += "\n  - ";
    out += f.name;
    out += ":";
    out += f.content.variant_name();
    out += "(\n    ";
    out += f.content.debug_value();
    out += ",\n)";
  }
}

namespace {

// The White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` and its length; a malformed byte counts
// as one character that is no white space.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, n};
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto [c, n] = decode_at(s, start);
    if (!is_white_space(c)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t begin = end - 1;  // back to the first byte of the last character
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    auto [c, n] = decode_at(s, begin);
    if (begin + n != end || !is_white_space(c)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::vector<std::string> split_url_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    piece = trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace kivo
