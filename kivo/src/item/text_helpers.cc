/*
 * Renders extra fields as indented text and splits comma-separated lists into trimmed pieces.
 */
#include "kivo/item/text_helpers.h"

#include "base/escape.h"
#include "base/text.h"

namespace kivo {

// Appends to what `out` already holds; each entry brings its own leading line break, so an empty
// span changes nothing.
void append_extra_field_lines(std::span<const ItemExtraField> fields, std::string& out) {
  for (const auto& f : fields) {
    out += "\n  - ";
    out += base::escape_controls(f.name);
    out += ":";
    out += f.content.variant_name();
    out += "(\n    ";
    out += f.content.debug_value();
    out += ",\n)";
  }
}

std::vector<std::string> split_url_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    piece = base::trim_white_space(piece);
    // Blank pieces are dropped: "a, ,b," gives "a" and "b".
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace kivo
