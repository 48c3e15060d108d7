// One item revision exactly as the service stores it, not opened. Always
// asked of the service; nothing is cached.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "kivo/api/item.h"
#include "kivo/client.h"

namespace kivo {

// GET /kivo/v1/share/{share}/item/{item}. Errors: "Error fetching item" over
// the send failure; "Invalid status code: <number>" for any answer outside
// 2xx, whatever its error code (the body is logged first); "Error parsing
// item response" over the reader's error.
boost::asio::awaitable<base::Result<api::ItemRevision>> fetch_item_revision(const KivoClient& client,
                                                                            std::string share_id,
                                                                            std::string item_id);

}  // namespace kivo
