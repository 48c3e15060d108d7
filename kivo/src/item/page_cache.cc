#include "kivo/item/page_cache.h"

#include "base/error_text.h"
#include "base/log.h"

namespace kivo {

namespace {
constexpr const char* kTarget = "kivo::item::page_cache";
}  // namespace

base::SecretString write_item_page(std::span<const ItemWithItemKey> items) {
  base::json::Writer w;
  w.begin_array();
  for (const auto& item : items) base::json::write_record(w, item);
  w.end_array();
  return w.take_secret();
}

base::Result<std::vector<ItemWithItemKey>> read_item_page(std::string_view json) {
  return base::json::from_json<std::vector<ItemWithItemKey>>(json);
}

std::vector<ItemWithItemKey> read_cached_items(ItemPageCache& cache) {
  std::vector<ItemWithItemKey> out;
  for (const auto& page : cache.pages) {
    if (page.empty()) continue;
    base::SecretBytes plain = page.clone();
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] ^= cache.mask;
    auto items = read_item_page(plain.view());
    if (!items) {
      base::Error error = std::move(items.error()).context("Error deserializing content");
      LOG_WARN(kTarget, "Error deserializing cached items, resetting cache: {}", base::format_with_causes(error));
      cache.pages.clear();
      cache.complete = 0;
      cache.next_token.reset();
      cache.page_size = 100;
      return {};
    }
    for (auto& item : *items) out.push_back(std::move(item));
  }
  return out;
}

base::Result<void> store_items_in_cache(ItemPageCache& cache, std::span<const ItemWithItemKey> items,
                                        ItemsCacheState state) {
  if (!items.empty()) {
    base::SecretString json = write_item_page(items);
    // Masked as it is copied into the page: one pass over the text.
    const std::span<const std::uint8_t> plain = json.bytes();
    base::SecretBytes page = base::SecretBytes::uninitialized(plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) page[i] = plain[i] ^ cache.mask;
    json.clear();
    cache.pages.push_back(std::move(page));
  }
  cache.complete = state.complete;
  cache.next_token = std::move(state.next_token);
  cache.page_size = state.page_size;
  return {};
}

}  // namespace kivo
