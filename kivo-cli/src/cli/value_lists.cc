#include "cli/value_lists.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kivo::cli {
namespace {

template <class E>
base::Result<E> parse_lowered(std::string_view text, std::string_view what, std::string_view plural) {
  if (auto value = value_of_word<E>(unicode_lower(text))) return *value;
  return base::fail(
      fmt::format("Invalid {} '{}'. Valid {} are: {}", what, text, plural, fmt::join(value_words<E>(), ", ")));
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

base::Result<ItemTypeFilter> parse_item_type_filter(std::string_view text) {
  return parse_lowered<ItemTypeFilter>(text, "filter type", "types");
}

base::Result<ItemStateFilter> parse_item_state_filter(std::string_view text) {
  return parse_lowered<ItemStateFilter>(text, "filter state", "states");
}

base::Result<ItemSortOrder> parse_item_sort_order(std::string_view text) {
  return parse_lowered<ItemSortOrder>(text, "sort type", "types");
}

}  // namespace kivo::cli
