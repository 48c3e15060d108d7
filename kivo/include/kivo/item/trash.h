// Moving items to the trash and restoring them ("untrash"), in bulk.
//
// Each entry's item is fetched afresh and must be in the state the
// direction needs (Active to trash, Trashed to restore); its current
// revision is what the request names:
//
//   POST /kivo/v1/share/{share}/item/trash     {"Items":[{"ItemID":"...","Revision":3}]}
//   POST /kivo/v1/share/{share}/item/untrash   (the same body)
//
// answered with the result code 1000. The share's cached item list is
// dropped after its last chunk when any of its chunks went through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/client_fwd.h"
#include "kivo/item/bulk.h"

namespace kivo {

// One result per entry, in input order (a success never carries a value);
// never fails as a whole. Per-entry errors: the permission refusal; "Error
// creating {trash|untrash} item request" over "Error fetching item", "Invalid
// item state" or "Item must be in {} state to be trashed. Current state: {}".
// A chunk's error, spread over its entries: "Failed to send {op} item
// request" over the sender's error; "Invalid status code: <number>" or
// "Could not perform operation. Reason: {}" (the body logged; the
// locked-session notice for 300008); "Error parsing response body: {}";
// "Invalid result code: {}".
boost::asio::awaitable<std::vector<BulkItemResult>> update_items_trash_state(const KivoClient& client,
                                                                             std::vector<BulkItemEntry> entries,
                                                                             bool untrash);

// The single-item forms: the entry's error, or success.
boost::asio::awaitable<base::Result<void>> trash_item(const KivoClient& client, std::string share_id,
                                                      std::string item_id);
boost::asio::awaitable<base::Result<void>> untrash_item(const KivoClient& client, std::string share_id,
                                                        std::string item_id);

}  // namespace kivo
