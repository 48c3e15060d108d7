#include "base/escape.h"

#include <fmt/format.h>

namespace base {

namespace {

constexpr unsigned kNone = 0x110000;

// The escaped code point that starts at `text[i]` and the bytes it takes, or
// kNone.
unsigned escaped_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[i]);
  length = 1;
  if (c < 0x20 || c == 0x7F) return c;
  const auto byte = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  if (c == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    // A C1 control, U+0080 to U+009F: 0xC2 then 0x80 to 0x9F in UTF-8.
    length = 2;
    return byte(1);
  }
  if (c == 0xE2) {
    // U+2028 to U+202E are 0xE2 0x80 0xA8 to 0xAE; U+2066 to U+2069 are
    // 0xE2 0x81 0xA6 to 0xA9.
    const unsigned second = byte(1);
    const unsigned third = byte(2);
    if ((second == 0x80 && third >= 0xA8 && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
      length = 3;
      return 0x2000 | ((second & 0x3F) << 6) | (third & 0x3F);
    }
  }
  return kNone;
}

}  // namespace

std::string escape_controls(std::string_view text, LineBreaks line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const unsigned control = escaped_at(text, i, length);
    const bool document = line_breaks == LineBreaks::Document;
    switch (control) {
      case kNone:
        out.push_back(text[i]);
        break;
      case '\n':
        out += line_breaks == LineBreaks::Escape ? "\\n" : "\n";
        break;
      case '\r':
        out += document && i + 1 < text.size() && text[i + 1] == '\n' ? "\r" : "\\r";
        break;
      case '\t':
        out += document ? "\t" : "\\t";
        break;
      case 0: out += "\\0"; break;
      default: out += fmt::format("\\u{{{:x}}}", control);
    }
    i += length;
  }
  return out;
}

std::string debug_quote_bytes(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace base
