// Feeds arbitrary text to the reader of cached item pages. Every failure must
// carry a placed message; whatever reads must write back as text that reads
// to the same records and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivo/item/page_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto page = kivo::read_item_page(text);
  if (!page) {
    if (page.error().message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  base::SecretString written = kivo::write_item_page(*page);
  auto again = kivo::read_item_page(written.view());
  if (!again || *again != *page) std::abort();
  if (kivo::write_item_page(*again).view() != written.view()) std::abort();
  // The same page through the masked cache.
  kivo::ItemPageCache cache;
  cache.mask = 0x5C;
  if (!kivo::store_items_in_cache(cache, *page, {})) std::abort();
  if (kivo::read_cached_items(cache).size() != page->size()) std::abort();
  return 0;
}
