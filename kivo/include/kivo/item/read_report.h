// Reports of the items whose contents the user has just seen, for accounts
// on the Business plan only. Best effort: nothing reaches the caller; every
// problem is logged (target `kivo::item::read`) and the affected batch is
// dropped. Each (share, item) pair is reported once per client cache, unless
// its report failed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kivo/client_fwd.h"

namespace kivo {

// The client cache's entry: the (share id, item id) pairs already reported
// or being reported.
struct ReportedItemReadsEntry {
  using Value = std::set<std::pair<std::string, std::string>>;
};

// PUT /kivo/v1/share/{share}/item/read in batches of at most 100 items, each
// with its own 5-second limit and no retry.
boost::asio::awaitable<void> report_items_read(const KivoClient& client, std::string share_id,
                                               std::vector<std::string> item_ids);

inline constexpr std::size_t kItemReadBatchSize = 100;

}  // namespace kivo
