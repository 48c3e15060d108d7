/*
 * Builds and sends the request that creates an item in a share. The item's content is encrypted
 * under a fresh random key, and that key is then encrypted under the folder's key or, without a
 * folder, the newest share key. The request carries both results as base64, together with the
 * rotation that tells which outer key opens the item key. build_create_item_request assembles the
 * item and hands it to encrypt_item_content; its result is meant for send_create_item_request,
 * which also drops the share's cached item list.
 */
#include <openssl/rand.h>

#include <array>

#include "base/encoding.h"
#include "base/log.h"
#include "base/uuid.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/folders/folder_key.h"
#include "kivo/folders/revisions.h"
#include "kivo/item/create.h"
#include "kivo/item/list.h"
#include "kivo/item/proto_convert.h"
#include "kivo/shares/keys.h"
#include "ostrel/kivo_types/item_proto.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::item::create::common";

// The sealed item key and the rotation of the key that sealed it.
struct SealedItemKey {
  base::Bytes blob;
  std::uint8_t key_rotation = 0;
};

// The folder revision is looked up first because it names the key rotation. The key of exactly
// that rotation is then fetched, so the rotation returned to the caller matches the key that did
// the sealing.
boost::asio::awaitable<base::Result<SealedItemKey>> seal_under_folder_key(const KivoClient& client,
                                                                          const std::string& share_id,
                                                                          const std::string& folder_id,
                                                                          const base::SecretBytes& item_key) {
  auto revision_lookup = get_folder_revision(client, share_id, folder_id);
  auto revision = co_await std::move(revision_lookup);
  if (!revision) co_return base::fail(std::move(revision.error()).context("Error getting folder revision"));
  const std::uint8_t rotation = revision->key_rotation;
  auto folder_key_lookup = get_folder_key(client, share_id, folder_id, rotation);
  auto folder_key = co_await std::move(folder_key_lookup);
  if (!folder_key) co_return base::fail(std::move(folder_key.error()).context("Error opening folder key"));
  auto sealed = encrypt_symmetric(item_key.span(), folder_key->key.span(), EncryptionTagKind::ItemKey);
  // The folder key is wiped before the result is checked, so the error return below does not leave
  // it in this buffer either.
  zeroize_key_buffer(*folder_key);
  if (!sealed) {
    // The cause goes to the log only; the caller gets a fixed message.
    LOG_ERROR(kLog, "Error encrypting item key with folder key: {}", sealed.error().message());
    co_return base::fail("Error encrypting item key with folder key");
  }
  co_return SealedItemKey{std::move(*sealed), rotation};
}

// Counterpart of seal_under_folder_key for items outside a folder. One call finds and opens the
// newest key, so no revision lookup is needed first.
boost::asio::awaitable<base::Result<SealedItemKey>> seal_under_share_key(const KivoClient& client,
                                                                         const std::string& share_id,
                                                                         const base::SecretBytes& item_key) {
  const NewestShareKeyContexts contexts{"Error retrieving share keys", std::nullopt, "Error opening share key"};
  auto opening = open_newest_share_key(client, share_id, contexts);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Copied out before the wipe, so it does not depend on what zeroize_key_buffer leaves in the
  // struct.
  const std::uint8_t rotation = opened->key_rotation;
  auto sealed = encrypt_symmetric(item_key.span(), opened->key.span(), EncryptionTagKind::ItemKey);
  zeroize_key_buffer(*opened);
  if (!sealed) {
    LOG_ERROR(kLog, "Error encrypting item key: {}", sealed.error().message());
    co_return base::fail("Error encrypting item key");
  }
  co_return SealedItemKey{std::move(*sealed), rotation};
}

}  // namespace

std::string new_item_uuid() { return base::new_uuid_v4(); }

// The serialized item is plaintext that may hold passwords, so it is returned as SecretBytes.
base::Result<base::SecretBytes> encode_item_data(ItemData data) {
  auto encoded = ostrel::kivo_types::encode_item_proto(item_data_to_proto(std::move(data)));
  if (!encoded) return base::fail("Error serializing item to proto: " + encoded.error().message());
  return std::move(*encoded);
}

boost::asio::awaitable<base::Result<api::CreateItemRequest>> encrypt_item_content(const KivoClient& client,
                                                                                  std::string share_id,
                                                                                  std::optional<std::string> folder_id,
                                                                                  ItemData data) {
  base::SecretBytes item_key(kSymmetricKeyLen);
  // RAND_bytes returns 1 on success. On any other result the buffer must not serve as a key, so
  // the call ends before anything is encrypted.
  if (RAND_bytes(item_key.data(), static_cast<int>(item_key.size())) != 1) {
    co_return base::fail("Error generating item key");
  }
  auto encoded = encode_item_data(std::move(data));
  if (!encoded) co_return base::fail(std::move(encoded.error()).context("Error serializing item content"));
  // The item key encrypts here and becomes the plaintext in the sealing step below. The different
  // tag kinds keep the two uses apart.
  auto content = encrypt_symmetric(encoded->span(), item_key.span(), EncryptionTagKind::ItemContent);
  if (!content) {
    LOG_ERROR(kLog, "Error encrypting item contents: {}", content.error().message());
    co_return base::fail("Error encrypting item contents");
  }
  // Starts out as a success with an empty blob; both branches overwrite it before it is read.
  base::Result<SealedItemKey> sealed;
  if (folder_id) {
    // The sealing coroutine borrows share_id, folder_id and item_key by reference. All three live
    // in this coroutine's frame and stay untouched until the await ends.
    auto seal = seal_under_folder_key(client, share_id, *folder_id, item_key);
    sealed = co_await std::move(seal);
  } else {
    auto seal = seal_under_share_key(client, share_id, item_key);
    sealed = co_await std::move(seal);
  }
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));

  api::CreateItemRequest request;
  // This is a folder key rotation if folder_id is set, otherwise a share key rotation.
  request.key_rotation = sealed->key_rotation;
  request.content_format_version = kItemContentFormatVersion;
  request.content = base::base64_encode(*content);
  request.item_key = base::base64_encode(sealed->blob);
  request.folder_id = std::move(folder_id);
  co_return request;
}

// Each call draws a new item UUID, so building twice from equal input gives two distinct items.
// The parameters are owned values, except client, which must outlive the await.
boost::asio::awaitable<base::Result<api::CreateItemRequest>> build_create_item_request(
    const KivoClient& client, std::string share_id, std::optional<std::string> folder_id, std::string title,
    std::string note, ItemDataContent content, std::vector<ItemExtraField> extra_fields) {
  ItemData data;
  data.title = std::move(title);
  data.note = std::move(note);
  data.item_uuid = new_item_uuid();
  data.content = std::move(content);
  data.extra_fields = std::move(extra_fields);
  auto encrypt = encrypt_item_content(client, std::move(share_id), std::move(folder_id), std::move(data));
  co_return co_await std::move(encrypt);
}

// Returns the id the server gave the new item. A failure to form the request and a failure to send
// it carry the same context text.
boost::asio::awaitable<base::Result<std::string>> send_create_item_request(const KivoClient& client,
                                                                           std::string share_id,
                                                                           api::CreateItemRequest request) {
  auto http = tavik::new_request(tavik::Method::Post, "/kivo/v1/share/{}/item", {share_id});
  if (!http) co_return base::fail(std::move(http.error()).context("Error sending create item request"));
  *http = tavik::set_json_body(std::move(*http), request);
  auto sent = co_await send_api_request(client, std::move(*http));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending create item request"));
  auto created = check_api_response<api::CreateItemResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Runs only once the creation is confirmed, so a failed request leaves the cache as it was.
  // Without it a later listing could come from a cached list that lacks the new item.
  auto invalidate = invalidate_items_cache(client, share_id);
  co_await std::move(invalidate);
  co_return std::move(created->item.item_id);
}

}  // namespace kivo
