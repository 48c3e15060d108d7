// Deleting items for good, without the trash, in bulk.
//
// Each entry's item is fetched and opened first, for its current revision
// and its kind; then, per share, chunks of at most 100 items:
//
//   DELETE /kivo/v1/share/{share}/item
//   {"Items":[{"ItemID":"...","Revision":3}],"SkipTrash":true}
//
// Any 2xx answer is success and its body is not read; each deleted item is
// recorded as the usage event "item.deletion" with its kind. The state is
// not checked: an active item goes like a trashed one. The share's cached
// item list is dropped after its last chunk when any chunk went through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/api/item.h"
#include "kivo/client_fwd.h"
#include "kivo/item/bulk.h"
#include "tavik/client/request.h"

namespace kivo {

// The request with the body as its JSON content; method, path, headers and
// time settings kept.
tavik::HttpReq serialize_delete_items_request(tavik::HttpReq request, const api::DeleteItemsRequest& body);

// One result per entry, in input order (a success never carries a value);
// never fails as a whole. Per-entry errors: the permission refusal; "Error
// fetching item" over the fetch's error; "Error getting item type" over
// "Error opening item" (over the opener's error) or over "Error getting item
// type" when the item did not open. A chunk's error, spread over its
// entries: "Failed to send delete item request" over the sender's error;
// "Error in delete item request: <status number>" (the body logged, its
// error code not read).
boost::asio::awaitable<std::vector<BulkItemResult>> delete_items(const KivoClient& client,
                                                                 std::vector<BulkItemEntry> entries);

// The single-item form: the entry's error, or success.
boost::asio::awaitable<base::Result<void>> delete_item(const KivoClient& client, std::string share_id,
                                                       std::string item_id);

}  // namespace kivo
