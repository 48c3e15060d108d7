// Listing the items of a share, page by page, through the share's page cache.
//
// Every client object keeps, per share, the pages of opened items its
// listings fetched (masked, see page_cache.h). A listing holds the share's
// page cache lock from before it reads the stored pages until it returns,
// across every request: listings of one share run one after the other,
// listings of different shares side by side. A complete page cache answers
// a plain listing from memory; otherwise the listing continues from the
// stored token, 100 items a page, opens each page as it arrives and stores
// it. An item id seen before (stored or on an earlier page) is dropped. An
// empty `LastToken` counts as none. Log target: `kivo::item::list` (trace).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "kivo/api/item.h"
#include "kivo/client_fwd.h"
#include "kivo/item/item_model.h"
#include "kivo/item/page_cache.h"

namespace kivo {

// One share's page cache behind its own lock.
struct SharePageCache {
  explicit SharePageCache(std::uint8_t mask) { cache.mask = mask; }
  base::AsyncMutex lock;
  ItemPageCache cache;
};

// The client cache's entry: share id to that share's page cache.
struct ItemsCacheEntry {
  using Value = std::unordered_map<std::string, std::shared_ptr<SharePageCache>>;
};

// Where the next page request starts.
struct ItemsPageCursor {
  std::optional<std::string> since;
  std::uint64_t page_size = 100;
};

// The items of the share without their keys.
boost::asio::awaitable<base::Result<std::vector<Item>>> list_items(const KivoClient& client, std::string share_id);

// The items with their opened keys. `refresh` asks the service for what
// follows the stored token even when the page cache is complete. Errors:
// "Items cache entry has an unexpected type"; "Error fetching items",
// "Error opening items" and "Error caching items" over their causes. A
// failure keeps the pages stored before it.
boost::asio::awaitable<base::Result<std::vector<ItemWithItemKey>>> list_items_with_keys(const KivoClient& client,
                                                                                        std::string share_id,
                                                                                        bool refresh);

// The share's page cache, made on first use.
boost::asio::awaitable<base::Result<std::shared_ptr<SharePageCache>>> get_cached_items(const KivoClient& client,
                                                                                       std::string share_id);

// The share's page cache, held locked until this is released.
struct HeldPageCache {
  std::shared_ptr<SharePageCache> entry;
  base::AsyncMutex::Guard guard;  // released before `entry`
  ItemPageCache& cache() const { return entry->cache; }
};

// `get_cached_items`, then the entry's lock, waiting for the listing or
// search of the share under way.
boost::asio::awaitable<base::Result<HeldPageCache>> lock_cached_items(const KivoClient& client,
                                                                      std::string share_id);

std::shared_ptr<SharePageCache> get_or_create_page_cache(ItemsCacheEntry::Value& items, const std::string& share_id,
                                                         std::uint8_t mask);

// One page: GET /kivo/v1/share/{share}/item with `PageSize` and, when
// present, `Since`. Errors: "Error fetching items page" over the send
// failure; the common answer check (bare status number).
boost::asio::awaitable<base::Result<api::ItemsList>> fetch_items_page(const KivoClient& client,
                                                                      std::string share_id,
                                                                      const ItemsPageCursor& cursor);

// The listing state after a page of `revisions` revisions that ended with
// `last_token` (an empty one counts as none): without a token the list is
// complete and the cursor's token stays; with one, the token moves on and
// the list is complete only after a short page.
ItemsCacheState next_items_cache_state(const ItemsPageCursor& cursor, std::size_t revisions,
                                       std::optional<std::string> last_token);

// One page after `cursor`, opened, with what the page cache is to take next.
struct ItemsPageStep {
  std::vector<ItemWithItemKey> items;  // new ids only, in page order
  ItemsCacheState next;
};

// Fetches and opens the page after `cursor` and drops the items whose ids
// `known` holds, adding the others' ids to it. An empty page completes the
// list at the cursor's token. Logs "Retrieved {} items" (trace). Errors:
// "Error fetching items" and "Error opening items" over their causes.
boost::asio::awaitable<base::Result<ItemsPageStep>> fetch_next_items(const KivoClient& client, std::string share_id,
                                                                     ItemsPageCursor cursor,
                                                                     std::unordered_set<std::string>& known);

// Forgets the share's page cache; a listing under way keeps its own handle.
boost::asio::awaitable<void> invalidate_items_cache(const KivoClient& client, std::string share_id);

// Each key encrypted under `target_key` with the item-key label, as base64
// with its rotation, in input order. Error: "Error encrypting item key"
// (the cipher's text logged under `kivo::item::move_to_folder`).
base::Result<std::vector<std::pair<std::string, std::uint8_t>>> encrypt_item_key(
    std::span<const OpenedItemKey> item_keys, std::span<const std::uint8_t> target_key);

}  // namespace kivo
