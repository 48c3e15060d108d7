/*
 * Gets an item's encrypted keys and opens them, by one of two routes that the share's target type
 * selects. For a share of a single item, the share's own keys serve as the item's keys and are
 * opened as share keys. For other shares, the keys come from the item's key endpoint and are
 * decrypted with a wrapping key chosen by folder and rotation. Both functions look the share up
 * themselves, so the keys given to open_item_keys must have been fetched for the same share.
 */
#include "kivo/item/item_keys.h"

#include <map>
#include <memory>

#include "base/encoding.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/api/item.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/folders/folder_key.h"
#include "kivo/item/get_one.h"
#include "kivo/item/open.h"
#include "kivo/shares/keys.h"
#include "kivo/shares/list.h"
#include "kivo/shares/open_key.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::item::item_keys";

// Used where opening fails midway: the keys opened before the failing one are wiped, not just
// dropped.
void wipe_opened(std::vector<OpenedItemKey>& keys) {
  for (auto& k : keys) zeroize_secret_bytes(k);
  keys.clear();
}

}  // namespace

boost::asio::awaitable<base::Result<FetchedItemKeys>> fetch_item_keys(const KivoClient& client, std::string share_id,
                                                                      std::string item_id) {
  auto share = co_await get_share(client, share_id);
  if (!share) co_return base::fail(std::move(share.error()).context("Error getting share"));
  FetchedItemKeys out;
  // On this route folder_id is left as it was default-made, and open_item_keys does not read it
  // for such a share.
  if (share->target.type == api::TargetType::Item) {
    auto keys = co_await get_share_keys(client, share_id);
    if (!keys) co_return base::fail(std::move(keys.error()).context("Error getting share keys"));
    for (ShareKey& key : *keys) {
      // The clone goes into the result so that the source buffer can be wiped at once.
      out.keys.push_back(EncryptedItemKey{key.key.clone(), key.key_rotation});
      zeroize_key_buffer(key);
    }
    co_return out;
  }
  auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/item/{}/key", {share_id, item_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error sending get item keys request"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending get item keys request"));
  auto parsed = check_api_response<api::GetItemKeysResponse>(std::move(sent), StatusForm::Number);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  for (const api::ItemKeyResponse& key : parsed->keys.keys) {
    auto decoded = decode_base64_secret(key.key);
    if (!decoded) co_return base::fail(std::move(decoded.error()).context("Error decoding item key"));
    out.keys.push_back(EncryptedItemKey{std::move(*decoded), key.key_rotation});
  }
  // The key response is not read for a folder, so the item's revision is fetched for its folder
  // id; open_item_keys needs it to find the right wrapping key.
  auto revision = co_await fetch_item_revision(client, share_id, item_id);
  if (!revision) co_return base::fail(std::move(revision.error()).context("Error fetching item revision"));
  out.folder_id = std::move(revision->folder_id);
  co_return out;
}

boost::asio::awaitable<base::Result<std::vector<OpenedItemKey>>> open_item_keys(const KivoClient& client,
                                                                                std::string share_id,
                                                                                FetchedItemKeys keys) {
  auto share = co_await get_share(client, share_id);
  if (!share) co_return base::fail(std::move(share.error()).context("Error getting share"));
  std::vector<OpenedItemKey> opened;
  if (share->target.type != api::TargetType::Item) {
    // Shared by the whole loop, so that item_wrapping_key can reuse wrapping keys it has already
    // opened.
    WrappingKeyMemo memo;
    for (EncryptedItemKey& key : keys.keys) {
      auto wrapping = co_await item_wrapping_key(client, share_id, keys.folder_id, key.key_rotation, &memo);
      if (!wrapping) {
        wipe_opened(opened);
        co_return base::fail(std::move(wrapping.error()).context("Error opening item keys with vault share"));
      }
      auto plain = decrypt_symmetric(key.key.span(), (*wrapping)->span(), EncryptionTagKind::ItemKey);
      if (!plain) {
        LOG_ERROR(kLog, "Error decrypting item key: {}", plain.error().message());
        wipe_opened(opened);
        co_return base::fail(base::Error("Error decrypting item key").context("Error opening item keys with vault share"));
      }
      // The rotation stays paired with its key, and the output keeps the input's order.
      opened.push_back(OpenedItemKey{std::move(*plain), key.key_rotation});
    }
    co_return opened;
  }
  // The item share's keys are share keys; opening one looks in the local
  // database of opened share keys before it decrypts anything.
  for (EncryptedItemKey& key : keys.keys) {
    // Read into a local because it is needed twice: for the record, which is moved away, and for
    // the opened key.
    const std::uint8_t rotation = key.key_rotation;
    ShareKey record{std::move(key.key), rotation};
    auto share_key = co_await open_share_key(client, *share, std::move(record));
    if (!share_key) {
      wipe_opened(opened);
      co_return base::fail(std::move(share_key.error())
                               .context("Error opening item key")
                               .context("Error opening item keys with item share"));
    }
    opened.push_back(OpenedItemKey{share_key->key.clone(), rotation});
    // The result holds its own clone by now, so this wipes only the intermediate copy.
    zeroize_key_buffer(*share_key);
  }
  co_return opened;
}

}  // namespace kivo
