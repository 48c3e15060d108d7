// Every stored revision of one item, in the order the service lists them
// (GET /kivo/v1/share/{share}/item/{item}/revision, pages of 100 joined by
// "Since" = the previous page's `LastToken`). The list of each item is kept
// in the client cache for the life of the client object and never
// refreshed: a second call for the same item sends nothing.
// Log target: `kivo::item::revisions`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kivo/api/item.h"
#include "kivo/client_fwd.h"

namespace kivo {

inline constexpr std::size_t kItemRevisionPageSize = 100;

// The cache entry: (share id, item id) to that item's revisions.
struct ItemRevisionCache {
  using Value = std::map<std::pair<std::string, std::string>, std::vector<api::ItemRevision>>;
};

// A listing stops at an empty page, a page of fewer than 100 revisions, or
// a full page without `LastToken`. Errors, each under "Error fetching item
// revisions": "Error fetching items page" over the sender's error; the
// common check of a refused answer (number and reason phrase); "Error
// parsing response body: {}". A failed listing caches nothing.
boost::asio::awaitable<base::Result<std::vector<api::ItemRevision>>> get_item_revisions(const KivoClient& client,
                                                                                       std::string share_id,
                                                                                       std::string item_id);

}  // namespace kivo
