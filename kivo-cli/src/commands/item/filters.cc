#include "commands/item/filters.h"

#include <algorithm>
#include <string>

namespace kivo::cli {

bool text_less_ignoring_case(std::string_view a, std::string_view b) {
  // std::string compares as unsigned bytes, so UTF-8 orders by code point.
  return unicode_lower(a) < unicode_lower(b);
}

void filter_items(std::vector<Item>& items, std::optional<ItemTypeFilter> type, std::optional<ItemStateFilter> state) {
  if (type) {
    // The filter's values follow the content kinds one to one, in the same order.
    const auto kind = static_cast<std::size_t>(*type);
    std::erase_if(items, [kind](const Item& item) { return item.content.content.index() != kind; });
  }
  if (state) {
    const ItemState keep = *state == ItemStateFilter::Active ? ItemState::Active : ItemState::Trashed;
    std::erase_if(items, [keep](const Item& item) { return item.state != keep; });
  }
}

void sort_items(ItemSortOrder order, std::vector<Item>& items) {
  switch (order) {
    case ItemSortOrder::AlphabeticAsc:
    case ItemSortOrder::AlphabeticDesc: {
      // Each title is lower-cased once rather than at every comparison; the
      // order is the one text_less_ignoring_case gives.
      std::vector<std::pair<std::string, std::size_t>> keys;
      keys.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(unicode_lower(items[i].content.title), i);
      const bool ascending = order == ItemSortOrder::AlphabeticAsc;
      std::stable_sort(keys.begin(), keys.end(), [ascending](const auto& a, const auto& b) {
        return ascending ? a.first < b.first : b.first < a.first;
      });
      std::vector<Item> sorted;
      sorted.reserve(items.size());
      for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
      items = std::move(sorted);
      return;
    }
    case ItemSortOrder::CreatedAsc:
      std::stable_sort(items.begin(), items.end(),
                       [](const Item& a, const Item& b) { return a.create_time < b.create_time; });
      return;
    case ItemSortOrder::CreatedDesc:
      std::stable_sort(items.begin(), items.end(),
                       [](const Item& a, const Item& b) { return b.create_time < a.create_time; });
      return;
  }
}

}  // namespace kivo::cli
