/*
 * Replaces an item's content on the server with an edited version. An update runs in a fixed
 * order: check the permission, open the item key, decrypt the stored content, merge the edit into
 * it, seal the result with the same key, send it, drop the cached items of the share and emit a
 * telemetry event. A failure up to and including the server's answer ends the update with an
 * error, and neither the cache nor telemetry is touched.
 */
#include "kivo/item/update.h"

#include "base/encoding.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/client_access.h"
#include "kivo/crypto/sealed_text.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/create.h"
#include "kivo/item/list.h"
#include "kivo/item/open.h"
#include "kivo/item/proto_convert.h"
#include "kivo/permission/permission.h"
#include "kivo/telemetry/usage_events.h"

namespace kivo {

namespace kt = ostrel::kivo_types;

// Encodes the edit while keeping data this build cannot interpret. Fields known to the schema come
// from `edited`; unknown fields come from the stored message. If another client wrote a field that
// this schema lacks, the field survives an edit of the title made here.
base::Result<base::SecretBytes> merge_into_original_item(std::span<const std::uint8_t> stored,
                                                         const kt::pb::Item& edited) {
  // Content that does not decode stops the update; going on without it would lose its unknown
  // fields.
  auto original = kt::decode_item_proto(stored);
  if (!original) return base::fail(std::move(original.error()).context("Error decoding original message from proto"));
  kt::pb::Item merged = edited;
  kt::copy_unknown_fields(*original, merged);
  auto encoded = kt::encode_item_proto(merged);
  if (!encoded) return base::fail(std::move(encoded.error()).context("Error serializing updated message to proto"));
  return std::move(*encoded);
}

base::Result<base::SecretBytes> encode_edited_item_content(std::span<const std::uint8_t> stored,
                                                           const ItemData& edited) {
  return merge_into_original_item(stored, item_data_to_proto(edited));
}

tavik::HttpReq serialize_update_item_request(tavik::HttpReq request, const api::UpdateItemRequest& body) {
  return tavik::set_json_body(std::move(request), body);
}

// The body must already be sealed. Both ids are taken by value, so they stay valid across the
// awaits.
boost::asio::awaitable<base::Result<void>> send_update_item_request(const KivoClient& client, std::string share_id,
                                                                    std::string item_id,
                                                                    api::UpdateItemRequest body) {
  auto request = tavik::new_request(tavik::Method::Put, "/kivo/v1/share/{}/item/{}", {share_id, item_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating update item request"));
  auto sent = co_await send_api_request(client, serialize_update_item_request(std::move(*request), body));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to send update item request"));
  auto checked = check_code_answer(std::move(sent), StatusForm::Number);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Done after the server has accepted the update, since the share's cached items may now be out
  // of date. `share_id` can be moved because the request no longer needs it.
  auto invalidate = invalidate_items_cache(client, std::move(share_id));
  co_await std::move(invalidate);
  co_return base::Result<void>{};
}

namespace {

// The request that carries `edited` sealed with the item's key over
// `revision`.
base::Result<api::UpdateItemRequest> seal_edited_item(const api::ItemRevision& revision, const OpenedItemKey& item_key,
                                                      const ItemData& edited) {
  // The stored content has to be opened first because the merge needs its unknown fields. The same
  // key and the same tag kind are used again for sealing below.
  auto stored = open_sealed_text(revision.content, item_key.key.span(), EncryptionTagKind::ItemContent,
                                 "Error decoding original item content", "Error decrypting original revision content",
                                 kItemUpdateLog);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto content = encode_edited_item_content(stored->span(), edited);
  if (!content) return base::fail(std::move(content.error()).context("Error updating item contents"));
  auto sealed = item_content_encryption_error(
      encrypt_symmetric(content->span(), item_key.key.span(), EncryptionTagKind::ItemContent));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The key rotation tells which key sealed the content, and the revision number is that of the
  // revision the edit was merged into. Both must come from the same `revision` and key as the
  // content.
  return api::UpdateItemRequest{item_key.key_rotation, revision.revision, base::base64_encode(*sealed),
                                kItemContentFormatVersion};
}

}  // namespace

// `revision` and `edited` are held by reference and must outlive the whole operation; `edited` is
// read once more after the request was sent.
boost::asio::awaitable<base::Result<void>> update_item(const KivoClient& client, std::string share_id,
                                                       std::string item_id, const api::ItemRevision& revision,
                                                       const ItemData& edited) {
  // Checked before the key is opened, so a refused caller causes no decryption.
  auto permission = check_permission(
      client, PermissionOperation::on_item(PermissionOperation::Kind::UpdateItem, share_id, item_id));
  if (auto allowed = co_await std::move(permission); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto open = open_item_key(client, share_id, revision);
  auto item_key = co_await std::move(open);
  if (!item_key) co_return base::fail(std::move(item_key.error()).context("Error getting item key"));
  auto request = seal_edited_item(revision, *item_key, edited);
  // Wiped before the result is looked at, so the key is erased on success and on failure alike,
  // and before the network wait that follows. The request needs just the sealed bytes and the
  // rotation number.
  zeroize_secret_bytes(*item_key);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto send = send_update_item_request(client, std::move(share_id), std::move(item_id), std::move(*request));
  if (auto sent = co_await std::move(send); !sent) co_return std::unexpected(std::move(sent.error()));
  // Reached after a successful send. Emitting returns no result, so nothing it reports can turn
  // the update into an error.
  auto emit = emit_item_updated(client, edited);
  co_await std::move(emit);
  co_return base::Result<void>{};
}

// The event carries the kind of content, not the content itself. It is a local that outlives the
// emission because that is awaited here.
boost::asio::awaitable<void> emit_item_updated(const KivoClient& client, const ItemData& item) {
  const ItemUpdatedEvent event(item_content_kind(item.content));
  auto emit = emit_telemetry_event(client, event);
  co_await std::move(emit);
}

}  // namespace kivo
