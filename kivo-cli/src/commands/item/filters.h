// What `item list` keeps and in which order: the kind and state filters,
// the four sort orders, and the title order that ignores case.
//
// Titles are compared after the full Unicode lower-case mapping (no case
// folding: "ß" stays "ß", so "Straße" and "STRASSE" differ), byte by byte on
// the UTF-8 text, a prefix first. Equal keys are not ordered either way, and
// every sort is stable, descending ones included: items that compare equal
// keep their listing order.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/value_lists.h"
#include "kivo/item/item_model.h"

namespace kivo::cli {

// Whether `a` sorts before `b` ignoring case.
bool text_less_ignoring_case(std::string_view a, std::string_view b);

// Keeps the items of that content kind and then of that state, in order.
void filter_items(std::vector<Item>& items, std::optional<ItemTypeFilter> type, std::optional<ItemStateFilter> state);

// Sorts in place and stably: titles ignoring case (ascending or descending),
// or creation times (year to nanosecond; earliest or latest first).
void sort_items(ItemSortOrder order, std::vector<Item>& items);

}  // namespace kivo::cli
