// Moving items: to another vault, where they get new identifiers, or within
// their vault into a folder or to the top of the vault.
//
// To another vault (in bulk): every key of each item is opened on the
// source side and sealed again with the destination's newest share key;
// per source share, chunks of at most 100 items go as
//
//   PUT /kivo/v1/share/{source}/item/share
//   {"ShareID":"<destination>","Items":[{"ItemID":"...","ItemKeys":[{"KeyRotation":1,"Key":"<base64>"}]}]}
//
// and the k-th revision of the answer names the k-th item's new ID. Within
// a vault (one item): the key of the item's current revision is sealed with
// the folder's key, or with the vault's newest share key for the top:
//
//   PUT /kivo/v1/share/{share}/item/folder
//   {"FolderID":"..." or null,"Items":[{"ItemID":"...","Revision":4,"ItemKeys":[...]}]}
//
// answered with the result code 1000. The service never sees a key in the
// clear; every opened key is wiped as soon as it is sealed, on every path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/api/item.h"
#include "kivo/client_fwd.h"
#include "kivo/item/bulk.h"
#include "kivo/shares/open_key.h"
#include "tavik/client/request.h"

namespace kivo {

// The request with the body as its JSON content.
tavik::HttpReq serialize_move_items_request(tavik::HttpReq request, const api::MoveItemsRequest& body);
tavik::HttpReq serialize_move_items_to_folder_request(tavik::HttpReq request,
                                                      const api::MoveItemsToFolderRequest& body);

// "Error encrypting item key: {}" with the cipher's error.
base::Error item_key_encryption_error(const base::Error& cipher_error);

// One result per entry, in input order; a moved entry's holds its new ID.
// Whole-call errors (nothing is moved): the destination's create-item
// refusal as the permission check gives it, and "Error creating move item
// request body" over "Error getting destination share keys", "Error getting
// destination share key" (no keys) or "Error opening destination share
// key". Per-entry errors: the source's permission refusal; "Error creating
// move item request body" over "Error getting item keys", "Error opening
// source item keys" or "Error encrypting item key: {}"; a chunk's error
// ("Error sending item move request" over the sender's error; "Invalid
// status code: <number>", "Could not perform operation. Reason: {}"; "Error
// parsing response body: {}"); "Error getting new item id" for an entry the
// answer leaves out. Each source share with a chunk through, then the
// destination, has its cached item list dropped.
boost::asio::awaitable<base::Result<std::vector<BulkItemResult>>> move_items(const KivoClient& client,
                                                                             std::vector<BulkItemEntry> entries,
                                                                             std::string destination_share_id);

// The single-item form: the new ID. Errors: the whole call's; the entry's;
// "Missing result for item"; "Error getting new item id".
boost::asio::awaitable<base::Result<std::string>> move_item(const KivoClient& client, std::string share_id,
                                                            std::string item_id, std::string destination_share_id);

// Moves one item of the share into `folder_id`, or to the top of the vault
// when it is absent; the item keeps its ID. Errors: "Error fetching item
// revision", "Error getting item key", "Error getting target folder",
// "Error opening target folder key", "Error getting share keys", "No latest
// ShareKey", "Error opening share key", "Error encrypting item key", "Error
// creating move item to folder request", "Error sending move item to folder
// request" (each over its cause where it has one), and the answer check.
// The share's cached item list is dropped after success.
boost::asio::awaitable<base::Result<void>> move_item_to_folder(const KivoClient& client, std::string share_id,
                                                               std::string item_id,
                                                               std::optional<std::string> folder_id);

}  // namespace kivo
