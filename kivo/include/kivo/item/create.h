// The one road by which a new item of any kind reaches the service.
//
// A new item's decrypted record is encoded as the content message, sealed
// under a fresh random item key (label "itemcontent"), and the item key is
// sealed (label "itemkey") under the newest share key of the vault or, for an
// item created inside a folder, under the folder's key:
//
//   POST /kivo/v1/share/{share_id}/item
//   {"KeyRotation":3,"ContentFormatVersion":7,"Content":"<base64>","ItemKey":"<base64>","FolderID":"..."}
//
// `FolderID` is left out for an item at the top of the vault. Both blobs are
// nonce || AES-256-GCM ciphertext || tag, so `ItemKey` is always 60 bytes (80
// base64 characters) and `Content` 28 bytes longer than the encoded item. The
// item key, the encoded item and every opened key are wiped on release, on
// the failure paths as on the success path. Nothing is sent before the whole
// request is built, so a failed build creates nothing. A successful creation
// drops the share's cached item list. The kind creators (create_kinds.h), the
// alias creation and the item update build on these. Log target:
// `kivo::item::create::common`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kivo/api/item.h"
#include "kivo/client_fwd.h"
#include "kivo/host/key_records.h"
#include "kivo/item/item_model.h"
#include "kivo/shares/open_key.h"

namespace kivo {

inline constexpr std::uint32_t kItemContentFormatVersion = 7;

// A new random version-4 UUID: 36 characters, lower-case hexadecimal in
// groups of 8-4-4-4-12 joined by "-".
std::string new_item_uuid();

// The encoded content message of the item. "Error serializing item to proto:
// {}" when the encoder fails.
base::Result<base::SecretBytes> encode_item_data(ItemData data);

// Seals the item (consumed) for the share or folder and builds the request;
// creates nothing. Errors, each over its cause unless said: "Error
// serializing item content"; "Error encrypting item contents" (no cause, the
// cipher's text logged); in a folder "Error getting folder revision", "Error
// opening folder key", "Error encrypting item key with folder key" (no
// cause); else "Error retrieving share keys", "No latest ShareKey" (as it
// is), "Error opening share key", "Error encrypting item key" (no cause).
boost::asio::awaitable<base::Result<api::CreateItemRequest>> encrypt_item_content(const KivoClient& client,
                                                                                  std::string share_id,
                                                                                  std::optional<std::string> folder_id,
                                                                                  ItemData data);

// The `ItemData` of a new item (a fresh `item_uuid`, no icon, no platform
// specifics) sealed by `encrypt_item_content`, whose result or error it
// returns unchanged.
boost::asio::awaitable<base::Result<api::CreateItemRequest>> build_create_item_request(
    const KivoClient& client, std::string share_id, std::optional<std::string> folder_id, std::string title,
    std::string note, ItemDataContent content, std::vector<ItemExtraField> extra_fields);

// Posts the request and gives the new item's ID; then the share's item cache
// is dropped. Errors: "Error sending create item request" over the sender's
// error; outside 2xx "Invalid status code: 502 Bad Gateway" or "Could not
// perform operation. Reason: {}" (after the locked-session notice for
// 300008), the body logged; "Error parsing response body: {}". The cache is
// left alone on every failure.
boost::asio::awaitable<base::Result<std::string>> send_create_item_request(const KivoClient& client,
                                                                           std::string share_id,
                                                                           api::CreateItemRequest request);

}  // namespace kivo
