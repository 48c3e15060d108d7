// The items of one share for the export: the share's plain listing through
// its page cache (answered from memory when the cache is complete), with the
// item keys given up. The export runs one such task per share, each with its
// own clone of the client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/client_fwd.h"
#include "kivo/item/item_model.h"

namespace kivo {

struct ShareItemsForExport {
  std::string share_id;
  std::vector<Item> items;  // in the listing's order
};

// Error: "Error listing items for share {}" (the share id) over the
// listing's error; the pages stored before a failure stay cached.
boost::asio::awaitable<base::Result<ShareItemsForExport>> fetch_share_items_for_export(KivoClient client,
                                                                                      std::string share_id);

}  // namespace kivo
