/*
 * Finds one item, either by a pair of identifiers or by vault name and title. A reference is first
 * sorted into one of these two query kinds, and find_item then takes the matching route: by ID it
 * gets the item directly, by name it resolves the vault and searches that vault's items. The
 * search reads the local cache before it fetches more, and stores what it fetched, so a later
 * search can resume where this one stopped.
 */
#include "kivo/item/lookup.h"

#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "kivo/api/ids.h"
#include "kivo/client_access.h"
#include "kivo/item/get_one.h"
#include "kivo/item/list.h"
#include "kivo/vaults/list.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::item::list";

}  // namespace

ItemPredicate item_title_is(std::string title) {
  return [title = std::move(title)](const Item& item) { return item.content.title == title; };
}

// The cache stays locked through `held` for the whole search, because the cursor read from it and
// the pages stored in it have to belong together. Returns an empty optional, not an error, when no
// item matches; among several matches the first in cache or page order wins.
boost::asio::awaitable<base::Result<std::optional<Item>>> find_share_item(const KivoClient& client,
                                                                          std::string share_id,
                                                                          ItemPredicate matches) {
  auto held = co_await lock_cached_items(client, share_id);
  if (!held) co_return std::unexpected(std::move(held.error()));
  ItemPageCache& cache = held->cache();

  std::vector<ItemWithItemKey> cached = read_cached_items(cache);
  for (const auto& entry_item : cached) {
    if (matches(entry_item.item)) co_return std::optional<Item>(entry_item.item);
  }

  ItemsPageCursor cursor{cache.next_token, cache.page_size};
  std::unordered_set<std::string> known;
  for (const auto& entry_item : cached) known.insert(entry_item.item.id);
  std::size_t total = cached.size();
  // From here on the IDs and the count are enough, so the opened items and their keys are dropped
  // before the fetching starts.
  cached.clear();

  while (true) {
    auto step = co_await fetch_next_items(client, share_id, cursor, known);
    if (!step) co_return std::unexpected(std::move(step.error()));
    std::optional<Item> found;
    for (const auto& entry_item : step->items) {
      if (matches(entry_item.item)) {
        found = entry_item.item;
        break;
      }
    }
    // This flag and the cursor are read before step->next is moved into the cache.
    const bool complete = step->next.complete == 1;
    cursor = ItemsPageCursor{step->next.next_token, step->next.page_size};
    auto stored = store_items_in_cache(cache, step->items, std::move(step->next));
    if (!stored) co_return base::fail(std::move(stored.error()).context("Error caching items"));
    total += step->items.size();
    // A match is returned only after its page is stored; returning earlier would leave the fetched
    // page out of the cache.
    if (found) co_return found;
    if (complete) break;
  }
  LOG_TRACE(kLog, "Finished item retrieval process. Retrieved {} items", total);
  co_return std::optional<Item>{};
}

boost::asio::awaitable<base::Result<Item>> find_item_by_name(const KivoClient& client, std::string vault_name,
                                                             std::string title) {
  auto vault = co_await find_vault_by_name(client, std::move(vault_name));
  if (!vault) co_return base::fail(std::move(vault.error()).context("Error finding vault by name"));
  // The title is copied into the predicate, since the not-found message below still needs it.
  auto found = co_await find_share_item(client, vault->share_id, item_title_is(title));
  if (!found) co_return base::fail(std::move(found.error()).context("Error listing items"));
  if (!*found) co_return base::fail("Could not find item with name " + title);
  co_return std::move(**found);
}

namespace {
// Counted in characters, unlike `api::is_valid_id`: a name of 88 characters
// is taken for an identifier whatever its bytes.
bool looks_like_identifier(std::string_view text) {
  return base::count_code_points(text) == api::kIdLength && text.ends_with("==");
}
}  // namespace

ItemQuery item_query_from_reference(std::string_view first, std::string_view second) {
  // Both halves must look like identifiers. A share ID followed by an item title is therefore
  // looked up as a vault name and a title.
  if (looks_like_identifier(first) && looks_like_identifier(second)) {
    return ItemById{std::string(first), std::string(second)};
  }
  return ItemByName{std::string(first), std::string(second)};
}

boost::asio::awaitable<base::Result<Item>> find_item(const KivoClient& client, ItemQuery query) {
  if (auto* by_id = std::get_if<ItemById>(&query)) {
    // Item openings take the share's keys from the local database only; a
    // token session opens and stores them with the token's key first.
    if (client_restricted(client)) {
      auto keys = co_await open_share_keys(client, by_id->share_id, false);
      if (!keys) co_return base::fail(std::move(keys.error()).context("Error retrieving item by id"));
    }
    auto found = co_await get_item_with_attachments(client, std::move(by_id->share_id), std::move(by_id->item_id));
    if (!found) co_return base::fail(std::move(found.error()).context("Error retrieving item by id"));
    co_return std::move(found->item);
  }
  auto& by_name = std::get<ItemByName>(query);
  auto found =
      co_await find_item_by_name(client, std::move(by_name.vault_name), std::move(by_name.item_title));
  if (!found) co_return base::fail(std::move(found.error()).context("Error finding item by name"));
  co_return std::move(*found);
}

}  // namespace kivo
