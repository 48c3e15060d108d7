/*
 * Moves items to another share, or to another folder within their share, by wrapping their keys
 * again for the new place; the content is not re-encrypted here. Moves between shares run as a
 * bulk operation whose hooks check the destination, seal the item keys and send them chunk by
 * chunk. The destination's newest share key is opened once and shared by the hooks until
 * move_items wipes it. A folder move handles one item in a single request, wrapped with the
 * folder's key or the share's newest key.
 */
#include "kivo/item/move.h"

#include <algorithm>
#include <optional>

#include "base/encoding.h"
#include "base/secret.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/folders/folder_key.h"
#include "kivo/host/key_records.h"
#include "kivo/item/create.h"
#include "kivo/item/get_one.h"
#include "kivo/item/item_keys.h"
#include "kivo/item/list.h"
#include "kivo/item/open.h"
#include "kivo/permission/permission.h"
#include "kivo/shares/keys.h"

namespace kivo {

namespace {

// One item on its way through the bulk hooks. It starts with an empty `sealed`, gets it filled by
// the ready hook, and send_chunk moves it out again into the request.
struct MovePayload {
  std::size_t index = 0;
  std::string item_id;
  api::MoveItemEntry sealed;  // filled a chunk at a time, just before the chunk goes
};

// Every key of the item sealed with `target`, each under its own rotation.
boost::asio::awaitable<base::Result<api::MoveItemEntry>> sealed_item_keys(const KivoClient& client,
                                                                          const std::string& share_id,
                                                                          const std::string& item_id,
                                                                          const base::SecretBytes& target) {
  auto fetch = fetch_item_keys(client, share_id, item_id);
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return base::fail(std::move(fetched.error()).context("Error getting item keys"));
  auto open = open_item_keys(client, share_id, std::move(*fetched));
  auto opened = co_await std::move(open);
  if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening source item keys"));
  api::MoveItemEntry entry;
  entry.item_id = item_id;
  // Holds the first encryption failure. The loop goes on after it without sealing more, so that
  // the remaining opened keys are still wiped.
  base::Result<void> outcome;
  for (auto& key : *opened) {
    if (outcome) {
      auto sealed = encrypt_symmetric(key.key.span(), target.span(), EncryptionTagKind::ItemKey);
      if (sealed) {
        entry.item_keys.push_back({key.key_rotation, base::base64_encode(*sealed)});
      } else {
        outcome = std::unexpected(item_key_encryption_error(sealed.error()));
      }
    }
    // The wipe also zeroes key_rotation, so the rotation must already be copied into the entry.
    zeroize_secret_bytes(key);
  }
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return entry;
}

boost::asio::awaitable<base::Result<void>> seal_payload(const KivoClient& client, const std::string& share_id,
                                                        MovePayload& payload, const base::SecretBytes& target) {
  auto seal = sealed_item_keys(client, share_id, payload.item_id, target);
  auto sealed = co_await std::move(seal);
  if (!sealed) co_return base::fail(std::move(sealed.error()).context("Error creating move item request body"));
  payload.sealed = std::move(*sealed);
  co_return base::Result<void>{};
}

// The chunk's new item IDs, in the order of the answer.
boost::asio::awaitable<base::Result<BulkHooks<MovePayload>::Values>> send_chunk(
    const KivoClient& client, const std::string& source_share_id, const std::string& destination_share_id,
    std::vector<MovePayload>& chunk, bool& destination_changed) {
  api::MoveItemsRequest body;
  body.share_id = destination_share_id;
  // Takes the sealed keys out of the payloads, so the same chunk cannot be sent a second time
  // without sealing it again.
  for (MovePayload& payload : chunk) body.items.push_back(std::move(payload.sealed));
  auto request = tavik::new_request(tavik::Method::Put, "/kivo/v1/share/{}/item/share", {source_share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating item move request"));
  auto sent = co_await send_api_request(client, serialize_move_items_request(std::move(*request), body));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending item move request"));
  auto answer = check_api_response<api::MoveItemResponse>(std::move(sent), StatusForm::Number);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Set once the answer has been accepted and not reset by later chunks, so one successful chunk
  // is enough to mark the destination as changed for move_items.
  destination_changed = true;
  BulkHooks<MovePayload>::Values ids;
  for (auto& item : answer->items) ids.emplace_back(std::move(item.item_id));
  co_return ids;
}

// The whole call's checks, before anything is prepared: the destination
// must take new items, and its newest key is opened once for every chunk.
boost::asio::awaitable<base::Result<void>> open_destination(const KivoClient& client,
                                                            const std::string& destination_share_id,
                                                            bool any_allowed, std::optional<ShareKey>& target) {
  auto destination_check = check_permission(
      client, PermissionOperation::on_share(PermissionOperation::Kind::CreateItem, destination_share_id));
  auto destination_allowed = co_await std::move(destination_check);
  if (!destination_allowed) co_return std::unexpected(std::move(destination_allowed.error()));
  // With no allowed item there is nothing to seal, so the key is not opened and `target` stays
  // empty. The permission check still comes first, so a refused destination fails the call even
  // then.
  if (!any_allowed) co_return base::Result<void>{};

  const NewestShareKeyContexts contexts{"Error getting destination share keys", "Error getting destination share key",
                                        "Error opening destination share key"};
  auto key_lookup = open_newest_share_key(client, destination_share_id, contexts);
  auto opened = co_await std::move(key_lookup);
  if (!opened) co_return base::fail(std::move(opened.error()).context("Error creating move item request body"));
  target = std::move(*opened);
  co_return base::Result<void>{};
}

}  // namespace

tavik::HttpReq serialize_move_items_request(tavik::HttpReq request, const api::MoveItemsRequest& body) {
  return tavik::set_json_body(std::move(request), body);
}

tavik::HttpReq serialize_move_items_to_folder_request(tavik::HttpReq request,
                                                      const api::MoveItemsToFolderRequest& body) {
  return tavik::set_json_body(std::move(request), body);
}

// Builds one flat message instead of adding context, so the cipher error's text becomes part of
// the message itself.
base::Error item_key_encryption_error(const base::Error& cipher_error) {
  return base::Error("Error encrypting item key: " + cipher_error.message());
}

// The hooks refer to `target`, `destination_changed` and the parameters by reference. That holds
// because run_bulk_operation is awaited in this same frame; the hooks must not be kept beyond it.
boost::asio::awaitable<base::Result<std::vector<BulkItemResult>>> move_items(const KivoClient& client,
                                                                             std::vector<BulkItemEntry> entries,
                                                                             std::string destination_share_id) {
  std::optional<ShareKey> target;
  bool destination_changed = false;
  BulkHooks<MovePayload> hooks;
  hooks.begin = [&](bool any_allowed) { return open_destination(client, destination_share_id, any_allowed, target); };
  // This hook is itself a coroutine, so it is kept without captures: a coroutine lambda reads its
  // captures through the closure object, which would have to outlive it. The other hooks are plain
  // lambdas that call named coroutines.
  hooks.prepare = [](const BulkItemEntry& entry, std::size_t index) -> boost::asio::awaitable<base::Result<MovePayload>> {
    co_return MovePayload{index, entry.item_id, {}};
  };
  hooks.ready = [&](const std::string& share_id, MovePayload& payload) {
    // Relies on `begin` having filled `target`, which it does when it succeeds with at least one
    // allowed item.
    return seal_payload(client, share_id, payload, target->key);
  };
  hooks.send = [&](const std::string& share_id, std::vector<MovePayload>& chunk) {
    return send_chunk(client, share_id, destination_share_id, chunk, destination_changed);
  };
  auto run = run_bulk_operation(client, entries, hooks);
  auto results = co_await std::move(run);
  // Wiped before the results are looked at, so the key is cleared when the run failed as well.
  if (target) zeroize_key_buffer(*target);
  if (!results) co_return std::unexpected(std::move(results.error()));
  if (destination_changed) {
    auto invalidate = invalidate_items_cache(client, destination_share_id);
    co_await std::move(invalidate);
  }
  co_return results;
}

// Runs a bulk move with a single entry, so one item goes through the same checks and key sealing
// as many. A result that carries no new ID is turned into an error, so success means there is an
// ID to return.
boost::asio::awaitable<base::Result<std::string>> move_item(const KivoClient& client, std::string share_id,
                                                            std::string item_id, std::string destination_share_id) {
  std::vector<BulkItemEntry> entries;
  entries.push_back({std::move(share_id), std::move(item_id)});
  auto run = move_items(client, std::move(entries), std::move(destination_share_id));
  auto results = co_await std::move(run);
  if (!results) co_return std::unexpected(std::move(results.error()));
  auto first = first_bulk_result(std::move(*results));
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return base::fail("Error getting new item id");
  co_return std::move(**first);
}

namespace {

// The key that is to wrap the item key: the folder's current key, or the
// vault's newest share key.
boost::asio::awaitable<base::Result<base::SecretBytes>> folder_move_target(const KivoClient& client,
                                                                           const std::string& share_id,
                                                                           const std::optional<std::string>& folder_id) {
  if (folder_id) {
    // The folder's revision is fetched first because it names the rotation of the folder's current
    // key, and the key lookup needs that number.
    auto revision_lookup = get_folder_revision(client, share_id, *folder_id);
    auto revision = co_await std::move(revision_lookup);
    if (!revision) co_return base::fail(std::move(revision.error()).context("Error getting target folder"));
    auto key_lookup = get_folder_key(client, share_id, *folder_id, revision->key_rotation);
    auto key = co_await std::move(key_lookup);
    if (!key) co_return base::fail(std::move(key.error()).context("Error opening target folder key"));
    // The bytes are taken out before their holder is wiped. The caller then owns them and has to
    // clear them itself, as move_item_to_folder does.
    base::SecretBytes out = std::move(key->key);
    zeroize_key_buffer(*key);
    co_return out;
  }
  const NewestShareKeyContexts contexts{"Error getting share keys", std::nullopt, "Error opening share key"};
  auto open = open_newest_share_key(client, share_id, contexts);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  base::SecretBytes out = std::move(opened->key);
  zeroize_key_buffer(*opened);
  co_return out;
}

}  // namespace

// Opens the item's key, wraps it for the target and sends it with the revision number. Without a
// folder_id the share's newest key does the wrapping and the request carries no folder, which
// takes the item out of its folder.
boost::asio::awaitable<base::Result<void>> move_item_to_folder(const KivoClient& client, std::string share_id,
                                                               std::string item_id,
                                                               std::optional<std::string> folder_id) {
  api::ItemRevision revision;
  auto open = fetch_and_open_item_key(client, share_id, item_id, &revision);
  auto item_key = co_await std::move(open);
  if (!item_key) co_return std::unexpected(std::move(item_key.error()));

  auto target_lookup = folder_move_target(client, share_id, folder_id);
  auto target = co_await std::move(target_lookup);
  if (!target) {
    // The item key is already open here, and nothing later on this path would clear it.
    zeroize_secret_bytes(*item_key);
    co_return std::unexpected(std::move(target.error()));
  }
  std::vector<OpenedItemKey> keys;
  keys.push_back(std::move(*item_key));
  auto sealed = encrypt_item_key(keys, target->span());
  // Both keys are cleared before `sealed` is checked, so a failed encryption does not leave them
  // behind in these buffers.
  zeroize_secret_bytes(keys.front());
  base::secure_zero(target->data(), target->size());
  target->clear();
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));

  api::MoveItemsToFolderRequest body;
  // Given away only now, because folder_move_target needed folder_id to pick the key.
  body.folder_id = std::move(folder_id);
  api::MoveItemToFolderEntry entry;
  entry.item_id = item_id;
  // Comes from the same fetch that supplied the opened key, so the revision number and the key
  // belong together.
  entry.revision = revision.revision;
  for (auto& [key, rotation] : *sealed) entry.item_keys.push_back({rotation, std::move(key)});
  body.items.push_back(std::move(entry));

  auto request = tavik::new_request(tavik::Method::Put, "/kivo/v1/share/{}/item/folder", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating move item to folder request"));
  auto sent = co_await send_api_request(client, serialize_move_items_to_folder_request(std::move(*request), body));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending move item to folder request"));
  auto checked = check_code_answer(std::move(sent), StatusForm::Number);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Reached only after the answer passed its check. Items cached for this share may still carry
  // the old folder, so the cache must not outlive the move.
  auto invalidate = invalidate_items_cache(client, share_id);
  co_await std::move(invalidate);
  co_return base::Result<void>{};
}

}  // namespace kivo
