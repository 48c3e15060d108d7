// Writing a new revision of an existing item's content.
//
// An edit starts from the decrypted item, which cannot hold what this
// client's schema does not know; so the edited item is merged into the
// stored content message before it is sealed again, and the unknown fields
// of the stored `Item`, `Metadata`, `Content`, the kind's message and the
// platform messages survive (those inside lists do not). The new content is
// sealed with the item's own key and sent over the revision it was read at:
//
//   PUT /kivo/v1/share/{share}/item/{item}
//   {"KeyRotation":0,"LastRevision":4,"Content":"<base64>","ContentFormatVersion":7}
//
// The service refuses a `LastRevision` that is no longer the newest.
// `update_item` is the whole write: the permission, the item key, the
// stored content opened, the edit merged and sealed, the request sent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/item.h"
#include "kivo/client_fwd.h"
#include "kivo/item/item_model.h"
#include "ostrel/kivo_types/item_proto.h"
#include "tavik/client/request.h"

namespace kivo {

// The stored content bytes with the edited message's known fields and the
// stored message's unknown ones. Errors: "Error decoding original message
// from proto" and "Error serializing updated message to proto", each over
// the codec's error.
base::Result<base::SecretBytes> merge_into_original_item(std::span<const std::uint8_t> stored,
                                                         const ostrel::kivo_types::pb::Item& edited);

// A copy of `edited` converted to the content message and merged into the
// stored bytes; the merge's error unchanged.
base::Result<base::SecretBytes> encode_edited_item_content(std::span<const std::uint8_t> stored,
                                                           const ItemData& edited);

// The request with the body as its JSON content; method, path, headers and
// time settings kept.
tavik::HttpReq serialize_update_item_request(tavik::HttpReq request, const api::UpdateItemRequest& body);

// Sends the new revision and then drops the share's cached item list.
// Errors: "Failed to send update item request" over the sender's error;
// "Invalid status code: <number>" or "Could not perform operation. Reason:
// {}" (the body logged; the locked-session notice for 300008); "Error
// parsing response body: {}"; "Invalid result code: {}". The cache is left
// alone on failure.
boost::asio::awaitable<base::Result<void>> send_update_item_request(const KivoClient& client, std::string share_id,
                                                                    std::string item_id,
                                                                    api::UpdateItemRequest body);

inline constexpr std::string_view kItemUpdateLog = "kivo::item::update";

// The encrypted content unchanged; a failed encryption is logged ("Error
// encrypting item content: {}") and becomes the plain error "Error
// encrypting item content", without the cipher's error.
template <class T>
base::Result<T> item_content_encryption_error(base::Result<T> encrypted) {
  if (encrypted) return encrypted;
  LOG_ERROR(kItemUpdateLog, "Error encrypting item content: {}", encrypted.error().message());
  return base::fail("Error encrypting item content");
}

// Stores `edited` as the item's new revision over `revision`, the revision
// whose content it was read from: should another writer have stored a newer
// one meanwhile, the service refuses the write instead of losing theirs.
// The update permission is checked first, the item key opened from the
// revision, the stored content decrypted and the edit merged into it, then
// sealed with the item key and sent; "item.update" is recorded after. Every
// failure before the service took it leaves the item as it was. Errors: the
// permission's; "Error getting item key" over the key's error; "Error
// decoding original item content" over the base64 error; "Error decrypting
// original revision content" (no cause; the cipher's text logged); "Error
// updating item contents" over the merge's; "Error encrypting item
// content"; those of `send_update_item_request`.
boost::asio::awaitable<base::Result<void>> update_item(const KivoClient& client, std::string share_id,
                                                       std::string item_id, const api::ItemRevision& revision,
                                                       const ItemData& edited);

// Records "item.update" with the kind as `itemType`; never fails.
boost::asio::awaitable<void> emit_item_updated(const KivoClient& client, const ItemData& item);

}  // namespace kivo
