// Finding one item of a share by what its content says, one item by the
// name of its vault and its title, and one item as a secret reference
// designates it (by both identifiers or by both names).
//
// A search holds the share's page cache lock from start to end. It looks
// through the cached items first, in stored order, and answers from them
// without a request; otherwise it asks for the pages after the stored token,
// even when the cache says the list is complete, and stops at the first page
// that holds a match. Every fetched page is stored; an item whose id the
// cache already holds is dropped, so a cached item is matched only as it was
// cached. Names and titles are compared byte for byte. Log target:
// `kivo::item::list` (trace).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "kivo/client_fwd.h"
#include "kivo/item/item_model.h"
#include "kivo/shares/open_key.h"

namespace kivo {

using ItemPredicate = std::function<bool(const Item&)>;

// Matches the items whose title has exactly these bytes.
ItemPredicate item_title_is(std::string title);

// The first item of the share that `matches`, or nothing. Errors: "Items
// cache entry has an unexpected type"; "Error fetching items", "Error
// opening items" and "Error caching items" over their causes (a match on a
// page that cannot be stored is not returned).
boost::asio::awaitable<base::Result<std::optional<Item>>> find_share_item(const KivoClient& client,
                                                                          std::string share_id,
                                                                          ItemPredicate matches);

// The first vault with that name, then its first item with that title,
// trashed items included. Errors: "Error finding vault by name" over the
// vault lookup's error; "Error listing items" over the search's error;
// "Could not find item with name {}" (the title).
boost::asio::awaitable<base::Result<Item>> find_item_by_name(const KivoClient& client, std::string vault_name,
                                                             std::string title);

// How `find_item` is to find its item.
struct ItemById {
  std::string share_id;
  std::string item_id;
};
struct ItemByName {
  std::string vault_name;
  std::string item_title;
};
using ItemQuery = std::variant<ItemById, ItemByName>;

// The two first segments of a secret reference designate by identifiers
// when both are exactly 88 characters long and both end in "==", and by vault
// name and item title otherwise; nothing else about them is looked at, and
// there is no fallback from one way to the other.
ItemQuery item_query_from_reference(std::string_view first, std::string_view second);

// The opened item. By identifiers: the item of that share with its
// attachments fetched (and dropped), "Error retrieving item by id" over any
// failure; a token session first opens the share's keys with the token's
// key (from the local database when they are stored there). By names: `find_item_by_name`, "Error finding item by name" over
// any failure.
boost::asio::awaitable<base::Result<Item>> find_item(const KivoClient& client, ItemQuery query);

}  // namespace kivo
