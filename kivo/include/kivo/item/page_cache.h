// The in-memory page cache of one share's item list.
//
// Each fetched page of opened items is kept as the compact JSON array of its
// `ItemWithItemKey` records with every byte combined with a one-byte mask by
// exclusive-or, so that no plain item text lies in memory between listings.
// Reading unmasks one page at a time into a private copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/item/item_model.h"

namespace kivo {

struct ItemPageCache {
  std::uint8_t complete = 0;              // 1 once listing has reached the end
  std::optional<std::string> next_token;  // the token the next page is asked from
  std::uint64_t page_size = 100;
  std::vector<base::SecretBytes> pages;   // masked JSON arrays, in the order stored
  std::uint8_t mask = 0;                  // never changed
};

// The listing state after a fetched page.
struct ItemsCacheState {
  std::uint8_t complete = 0;
  std::optional<std::string> next_token;
  std::uint64_t page_size = 100;
};

// Reads the items of every page in order. The first page that does not read
// logs "Error deserializing cached items, resetting cache: ..." (a warning
// under kivo::item::page_cache), resets the entry (no pages, not complete, no
// token, page size 100) and gives an empty list. Never fails.
std::vector<ItemWithItemKey> read_cached_items(ItemPageCache& cache);

// Appends `items` as a new masked page (none when empty), then takes the
// new state.
base::Result<void> store_items_in_cache(ItemPageCache& cache, std::span<const ItemWithItemKey> items,
                                        ItemsCacheState state);

// The compact JSON array of a page (what a page holds before masking).
base::SecretString write_item_page(std::span<const ItemWithItemKey> items);
// Reads one unmasked page: a JSON array of `ItemWithItemKey`, only
// whitespace after it. Fails with the reader's error.
base::Result<std::vector<ItemWithItemKey>> read_item_page(std::string_view json);

}  // namespace kivo
