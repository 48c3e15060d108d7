#include "kivo/api/extra_field.h"

#include <cstdint>

namespace kivo::api {

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point that starts at `i` (the text is well-formed UTF-8 or
// treated byte by byte), giving its length.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  std::uint32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = static_cast<std::size_t>(n);
  return cp;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  // Trailing: find the start of the last code point each time.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    std::uint32_t cp = decode_at(s, start, len);
    if (start + len != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

base::Result<ExtraFieldKind> parse_extra_field_type(std::string_view text) {
  std::string kind(trim_white_space(text));
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (kind == "text") return ExtraFieldKind::Text;
  if (kind == "hidden") return ExtraFieldKind::Hidden;
  if (kind == "totp") return ExtraFieldKind::Totp;
  return base::fail("Invalid field type '" + std::string(text) + "'. Valid types: text, hidden, totp");
}

base::Result<TypedExtraField> extra_field_from_template(TemplateExtraField field) {
  auto kind = parse_extra_field_type(field.kind);
  if (!kind) return base::fail(std::move(kind.error()).context("Invalid extra field '" + field.name + "'"));
  return TypedExtraField{*kind, std::move(field.name), std::move(field.value)};
}

}  // namespace kivo::api
