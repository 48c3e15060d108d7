#include "kivo/item/list.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <unordered_set>

#include "base/encoding.h"
#include "base/join.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/open.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::item::list";
constexpr const char* kMoveLog = "kivo::item::move_to_folder";

// An empty token would ask for the first page again, for ever: it ends the
// listing like an absent one.
std::optional<std::string> usable_token(std::optional<std::string> token) {
  if (token && token->empty()) return std::nullopt;
  return token;
}

}  // namespace

std::shared_ptr<SharePageCache> get_or_create_page_cache(ItemsCacheEntry::Value& items, const std::string& share_id,
                                                         std::uint8_t mask) {
  auto it = items.find(share_id);
  if (it == items.end()) it = items.emplace(share_id, std::make_shared<SharePageCache>(mask)).first;
  return it->second;
}

boost::asio::awaitable<base::Result<std::shared_ptr<SharePageCache>>> get_cached_items(const KivoClient& client,
                                                                                       std::string share_id) {
  const std::uint8_t mask = client_cache_mask(client);
  Cache cache = *client_cache(client);
  // The lambda lives in a statement of its own (a capturing lambda inside a
  // co_await operand is destroyed twice by g++ 12).
  auto lookup = cache.with_entry<ItemsCacheEntry>(
      [&share_id, mask](ItemsCacheEntry::Value& items) { return get_or_create_page_cache(items, share_id, mask); });
  auto found = co_await std::move(lookup);
  if (!found) co_return base::fail("Items cache entry has an unexpected type");
  co_return std::move(*found);
}

boost::asio::awaitable<base::Result<HeldPageCache>> lock_cached_items(const KivoClient& client,
                                                                      std::string share_id) {
  auto entry = co_await get_cached_items(client, std::move(share_id));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  HeldPageCache held{std::move(*entry), {}};
  held.guard = co_await held.entry->lock.lock();
  co_return held;
}

boost::asio::awaitable<base::Result<api::ItemsList>> fetch_items_page(const KivoClient& client,
                                                                      std::string share_id,
                                                                      const ItemsPageCursor& cursor) {
  auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/item", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error fetching items page"));
  *request = tavik::add_request_params(std::move(*request), "PageSize", cursor.page_size);
  if (cursor.since) *request = tavik::add_request_params(std::move(*request), "Since", *cursor.since);
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching items page"));
  auto parsed = check_api_response<api::GetItemsResponse>(std::move(sent), StatusForm::Number);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return std::move(parsed->items);
}

ItemsCacheState next_items_cache_state(const ItemsPageCursor& cursor, std::size_t revisions,
                                       std::optional<std::string> last_token) {
  last_token = usable_token(std::move(last_token));
  const bool last_page = !last_token || revisions < cursor.page_size;
  return ItemsCacheState{static_cast<std::uint8_t>(last_page ? 1 : 0), last_token ? std::move(last_token) : cursor.since,
                         cursor.page_size};
}

namespace {

// Opens a fetched page after `cursor` and drops the items whose ids `known`
// holds, adding the others' ids to it; the wrapping keys opened stay in
// `memo` for the next page.
boost::asio::awaitable<base::Result<ItemsPageStep>> open_fetched_page(const KivoClient& client,
                                                                      const std::string& share_id,
                                                                      const ItemsPageCursor& cursor,
                                                                      api::ItemsList page,
                                                                      std::unordered_set<std::string>& known,
                                                                      WrappingKeyMemo& memo) {
  const std::size_t count = page.revisions_data.size();
  LOG_TRACE(kLog, "Retrieved {} items", count);
  if (count == 0) co_return ItemsPageStep{{}, ItemsCacheState{1, cursor.since, cursor.page_size}};
  auto opened = co_await open_items(client, share_id, std::move(page.revisions_data), memo);
  if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening items"));
  ItemsPageStep step;
  step.items.reserve(opened->size());
  for (auto& item : *opened) {
    if (known.insert(item.item.id).second) step.items.push_back(std::move(item));
  }
  step.next = next_items_cache_state(cursor, count, std::move(page.last_token));
  co_return step;
}

// The state after a page, from its revision count and token alone: what
// `open_fetched_page` gives, known before the page is opened.
ItemsCacheState state_after_page(const ItemsPageCursor& cursor, const api::ItemsList& page) {
  if (page.revisions_data.empty()) return ItemsCacheState{1, cursor.since, cursor.page_size};
  return next_items_cache_state(cursor, page.revisions_data.size(), page.last_token);
}

}  // namespace

boost::asio::awaitable<base::Result<ItemsPageStep>> fetch_next_items(const KivoClient& client, std::string share_id,
                                                                     ItemsPageCursor cursor,
                                                                     std::unordered_set<std::string>& known) {
  auto page = co_await fetch_items_page(client, share_id, cursor);
  if (!page) co_return base::fail(std::move(page.error()).context("Error fetching items"));
  WrappingKeyMemo memo;
  co_return co_await open_fetched_page(client, share_id, cursor, std::move(*page), known, memo);
}

namespace {

// Takes each batch of listed items as the listing gives it: first the
// stored ones, then each fetched page once it is stored.
using ListedPageSink = std::function<void(std::vector<ItemWithItemKey>&&)>;

// Opens a fetched page, stores it and hands its new items to `take`; gives
// how many it handed over. Nothing is stored or taken when the opening fails.
boost::asio::awaitable<base::Result<std::size_t>> take_fetched_page(const KivoClient& client,
                                                                   const std::string& share_id,
                                                                   const ItemsPageCursor& cursor,
                                                                   api::ItemsList page, ItemPageCache& cache,
                                                                   std::unordered_set<std::string>& known,
                                                                   WrappingKeyMemo& memo, const ListedPageSink& take) {
  auto step = co_await open_fetched_page(client, share_id, cursor, std::move(page), known, memo);
  if (!step) co_return std::unexpected(std::move(step.error()));
  auto stored = store_items_in_cache(cache, step->items, std::move(step->next));
  if (!stored) co_return base::fail(std::move(stored.error()).context("Error caching items"));
  const std::size_t count = step->items.size();
  take(std::move(step->items));
  co_return count;
}

// The listing shared by both forms: a caller keeps of each batch what it
// needs, so that the items are never held twice in two lists.
//
// The pages are asked for one after the other, each with the token of the
// one before; a page's token is known once it has arrived, so the next page
// is asked for while this one is opened, stored and taken. The request is
// started first: a coroutine started on a worker runs there at once, so the
// request goes out before the opening takes that worker. The pages are
// still stored, taken and reported in order, each one's failure before the
// next one's, and a page is asked for only once the page two before it has
// opened.
boost::asio::awaitable<base::Result<void>> list_share_items(const KivoClient& client, std::string share_id,
                                                            bool refresh, const ListedPageSink& take) {
  auto held = co_await lock_cached_items(client, share_id);
  if (!held) co_return std::unexpected(std::move(held.error()));
  ItemPageCache& cache = held->cache();

  std::vector<ItemWithItemKey> stored = read_cached_items(cache);
  std::size_t listed = stored.size();
  if (cache.complete == 1 && !refresh) {
    take(std::move(stored));
    co_return base::Result<void>{};
  }

  ItemsPageCursor cursor{cache.next_token, cache.page_size};
  std::unordered_set<std::string> seen;
  seen.reserve(stored.size());
  for (const auto& item : stored) seen.insert(item.item.id);
  take(std::move(stored));

  WrappingKeyMemo keys;  // the share's and folders' keys, opened once for every page
  base::Result<api::ItemsList> page = co_await fetch_items_page(client, share_id, cursor);
  while (true) {
    if (!page) co_return base::fail(std::move(page.error()).context("Error fetching items"));
    const ItemsCacheState after = state_after_page(cursor, *page);
    const bool complete = after.complete == 1;
    const ItemsPageCursor next_cursor{after.next_token, after.page_size};
    base::Result<std::size_t> taken = 0;
    std::optional<base::Result<api::ItemsList>> next_page;
    if (complete) {
      taken = co_await take_fetched_page(client, share_id, cursor, std::move(*page), cache, seen, keys, take);
    } else {
      std::vector<boost::asio::awaitable<void>> both;
      both.push_back([](const KivoClient& c, const std::string& id, const ItemsPageCursor& at,
                        std::optional<base::Result<api::ItemsList>>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await fetch_items_page(c, id, at));
      }(client, share_id, next_cursor, next_page));
      both.push_back([](const KivoClient& c, const std::string& id, const ItemsPageCursor& at, api::ItemsList p,
                        ItemPageCache& into, std::unordered_set<std::string>& known, WrappingKeyMemo& memo,
                        const ListedPageSink& sink, base::Result<std::size_t>& out) -> boost::asio::awaitable<void> {
        // Queued behind what the request has handed on, so that the worker
        // writes the request out before the opening takes it.
        const auto worker = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(worker, boost::asio::use_awaitable);
        out = co_await take_fetched_page(c, id, at, std::move(p), into, known, memo, sink);
      }(client, share_id, cursor, std::move(*page), cache, seen, keys, take, taken));
      co_await base::join_all(std::move(both));
    }
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    listed += *taken;
    if (complete) break;
    cursor = next_cursor;
    page = std::move(*next_page);
  }
  LOG_TRACE(kLog, "Finished item retrieval process. Retrieved {} items", listed);
  co_return base::Result<void>{};
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<ItemWithItemKey>>> list_items_with_keys(const KivoClient& client,
                                                                                        std::string share_id,
                                                                                        bool refresh) {
  std::vector<ItemWithItemKey> result;
  const ListedPageSink take = [&result](std::vector<ItemWithItemKey>&& page) {
    if (result.empty()) {
      result = std::move(page);
      return;
    }
    for (auto& item : page) result.push_back(std::move(item));
  };
  auto listed = co_await list_share_items(client, std::move(share_id), refresh, take);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return result;
}

boost::asio::awaitable<base::Result<std::vector<Item>>> list_items(const KivoClient& client, std::string share_id) {
  // Each batch's items are moved out as it comes and its keys released.
  std::vector<Item> items;
  const ListedPageSink take = [&items](std::vector<ItemWithItemKey>&& page) {
    for (auto& entry : page) items.push_back(std::move(entry.item));
  };
  auto listed = co_await list_share_items(client, std::move(share_id), false, take);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return items;
}

boost::asio::awaitable<void> invalidate_items_cache(const KivoClient& client, std::string share_id) {
  Cache cache = *client_cache(client);
  auto removal = cache.update<ItemsCacheEntry>([&share_id](ItemsCacheEntry::Value& items) { items.erase(share_id); });
  co_await std::move(removal);
}

base::Result<std::vector<std::pair<std::string, std::uint8_t>>> encrypt_item_key(
    std::span<const OpenedItemKey> item_keys, std::span<const std::uint8_t> target_key) {
  std::vector<std::pair<std::string, std::uint8_t>> out;
  out.reserve(item_keys.size());
  for (const OpenedItemKey& key : item_keys) {
    auto blob = encrypt_symmetric(key.key.span(), target_key, EncryptionTagKind::ItemKey);
    if (!blob) {
      LOG_ERROR(kMoveLog, "Error encrypting item key: {}", blob.error().message());
      return base::fail("Error encrypting item key");
    }
    out.emplace_back(base::base64_encode(*blob), key.key_rotation);
  }
  return out;
}

}  // namespace kivo
