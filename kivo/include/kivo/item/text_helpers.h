// Two text operations on item records for the item commands.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/item/item_model.h"

namespace kivo {

// Appends, for each field in order, a line feed, "  - ", the name, ":" and
// the value's debugging text in its multi-line form:
//   "\n  - Nickname:Text(\n    \"Bob\",\n)"
// Nothing else is added; an empty list adds nothing.
void append_extra_field_lines(std::span<const ItemExtraField> fields, std::string& out);

// Splits a comma-separated list of URLs: every piece is trimmed of Unicode
// white space at both ends, empty pieces are dropped, duplicates are kept.
std::vector<std::string> split_url_list(std::string_view text);

}  // namespace kivo
