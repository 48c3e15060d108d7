#include "kivo/folders/writes.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <utility>

#include "base/encoding.h"
#include "base/error_text.h"
#include "base/json.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/api/folder.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/folders/folder_key.h"
#include "kivo/folders/revisions.h"
#include "kivo/host/client_features.h"
#include "kivo/host/storage.h"
#include "kivo/permission/permission.h"
#include "kivo/shares/keys.h"
#include "kivo/shares/open_key.h"
#include "ostrel/kivo_types/content.h"
#include "tavik/client/request.h"

namespace kivo {

namespace {

constexpr const char* kCreateLog = "kivo::folder::create";
constexpr const char* kUpdateLog = "kivo::folder::update";
constexpr const char* kMoveLog = "kivo::folder::move_folder";
constexpr const char* kDeleteLog = "kivo::folder::delete";

// The texts that differ between sealing a new folder's key and a moved one's.
struct PlaceWording {
  const char* log;
  const char* get_parent;
  const char* open_parent;
  const char* seal_with_parent;
};
constexpr PlaceWording kCreatePlace{kCreateLog, "Error getting parent folder", "Error opening parent folder key",
                                    "Error encrypting folder key with parent key"};
constexpr PlaceWording kMovePlace{kMoveLog, "Error getting new parent folder", "Error opening new parent folder key",
                                  "Error encrypting folder key with new parent key"};

struct SealedFolderKey {
  std::string folder_key;  // base64
  std::uint8_t key_rotation = 0;
};

// Seals `key` for its place: under the parent's key at the parent's own
// rotation, or under the share's latest key at the top of the vault.
boost::asio::awaitable<base::Result<SealedFolderKey>> seal_for_place(const KivoClient& client,
                                                                     const std::string& share_id,
                                                                     const base::SecretBytes& key,
                                                                     const std::optional<std::string>& parent,
                                                                     const PlaceWording& wording) {
  if (parent) {
    auto record = co_await get_folder_revision(client, share_id, *parent);
    if (!record) co_return base::fail(std::move(record.error()).context(wording.get_parent));
    auto parent_key = co_await get_folder_key(client, share_id, *parent, record->key_rotation);
    if (!parent_key) co_return base::fail(std::move(parent_key.error()).context(wording.open_parent));
    auto sealed = encrypt_symmetric(key.span(), parent_key->key.span(), EncryptionTagKind::FolderKey);
    zeroize_key_buffer(*parent_key);
    if (!sealed) {
      LOG_ERROR(wording.log, "{}: {}", wording.seal_with_parent, sealed.error().message());
      co_return base::fail(wording.seal_with_parent);
    }
    co_return SealedFolderKey{base::base64_encode(*sealed), record->key_rotation};
  }
  const NewestShareKeyContexts contexts{"Error getting share keys", std::nullopt, "Error opening share key"};
  auto share_key = co_await open_newest_share_key(client, share_id, contexts);
  if (!share_key) co_return std::unexpected(std::move(share_key.error()));
  const std::uint8_t rotation = share_key->key_rotation;
  auto sealed = encrypt_symmetric(key.span(), share_key->key.span(), EncryptionTagKind::FolderKey);
  zeroize_key_buffer(*share_key);
  if (!sealed) {
    LOG_ERROR(wording.log, "Error encrypting folder key with share key: {}", sealed.error().message());
    co_return base::fail("Error encrypting folder key with share key");
  }
  co_return SealedFolderKey{base::base64_encode(*sealed), rotation};
}

// The name as the sealed content text. Errors: "The folder name cannot be
// empty."; "Error serializing folder content" over the codec's;
// "Error encrypting folder content" (logged under `log`).
base::Result<std::string> seal_content(std::string name, const base::SecretBytes& key, const char* log) {
  auto data = ostrel::kivo_types::new_folder_content_record(std::move(name));
  if (!data) return std::unexpected(std::move(data.error()));
  auto encoded = ostrel::kivo_types::encode_folder_content(*data);
  if (!encoded) return base::fail(std::move(encoded.error()).context("Error serializing folder content"));
  auto sealed = encrypt_symmetric(encoded->span(), key.span(), EncryptionTagKind::FolderContent);
  if (!sealed) {
    LOG_ERROR(log, "Error encrypting folder content: {}", sealed.error().message());
    return base::fail("Error encrypting folder content");
  }
  return base::base64_encode(*sealed);
}

// Sends a write with its JSON body; the answer comes back unchecked.
template <class Body>
boost::asio::awaitable<base::Result<tavik::HttpRes>> send_write(const KivoClient& client,
                                                                base::Result<tavik::HttpReq> request,
                                                                const Body& body, std::string_view creating,
                                                                std::string_view sending) {
  if (!request) co_return base::fail(std::move(request.error()).context(std::string(creating)));
  tavik::HttpReq req = tavik::set_json_body(std::move(*request), body);
  auto sent = co_await send_api_request(client, std::move(req));
  if (!sent) co_return base::fail(std::move(sent.error()).context(std::string(sending)));
  co_return std::move(sent);
}

}  // namespace

boost::asio::awaitable<base::Result<std::string>> create_folder(const KivoClient& client, std::string share_id,
                                                                std::string name,
                                                                std::optional<std::string> parent_folder_id) {
  auto allowed =
      co_await check_permission(client, PermissionOperation::on_share(PermissionOperation::Kind::CreateFolder, share_id));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));

  FolderKey key{base::SecretBytes(kSymmetricKeyLen), 0};
  if (RAND_bytes(key.key.data(), static_cast<int>(key.key.size())) != 1) {
    co_return base::fail("Error generating folder key");
  }
  auto content = seal_content(std::move(name), key.key, kCreateLog);
  if (!content) co_return std::unexpected(std::move(content.error()));
  auto sealed_key = co_await seal_for_place(client, share_id, key.key, parent_folder_id, kCreatePlace);
  if (!sealed_key) co_return std::unexpected(std::move(sealed_key.error()));
  key.key_rotation = sealed_key->key_rotation;

  api::CreateFolderRequest body;
  body.parent_folder_id = std::move(parent_folder_id);
  body.content = std::move(*content);
  body.key_rotation = sealed_key->key_rotation;
  body.folder_key = std::move(sealed_key->folder_key);
  auto request = tavik::new_request(tavik::Method::Post, "/kivo/v1/share/{}/folder", {share_id});
  auto sent = co_await send_write(client, std::move(request), body, "Error creating folder request",
                                   "Error sending create folder request");
  auto created = check_api_response<api::CreateFolderResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!created) co_return std::unexpected(std::move(created.error()));
  std::string folder_id = std::move(created->folder.folder_id);

  // The new key is kept locally so that the folder opens without a walk;
  // without a local storage it is simply not kept.
  if (client_features(client)) {
    if (auto storage = co_await client_features(client)->data_storage(); storage && *storage) {
      if (auto keys = co_await (*storage)->get_folder_key_storage()) {
        std::vector<FolderKey> one;
        one.push_back(FolderKey{key.key.clone(), key.key_rotation});
        auto stored = co_await keys->save_folder_keys(share_id, folder_id, std::move(one));
        if (!stored) LOG_WARN(kCreateLog, "Error storing folder key: {}", base::format_with_causes(stored.error()));
      }
    }
  }
  zeroize_key_buffer(key);
  co_await invalidate_folder_cache(client, share_id);
  co_return folder_id;
}

boost::asio::awaitable<base::Result<void>> update_folder(const KivoClient& client, std::string share_id,
                                                         std::string folder_id, std::string name) {
  auto allowed = co_await check_permission(
      client, PermissionOperation::on_folder(PermissionOperation::Kind::UpdateFolder, share_id, folder_id));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto record = co_await get_folder_revision(client, share_id, folder_id);
  if (!record) co_return base::fail(std::move(record.error()).context("Error getting folder revision"));
  auto key = co_await get_folder_key(client, share_id, folder_id, record->key_rotation);
  if (!key) co_return base::fail(std::move(key.error()).context("Error opening folder key"));
  auto content = seal_content(std::move(name), key->key, kUpdateLog);
  zeroize_key_buffer(*key);
  if (!content) co_return std::unexpected(std::move(content.error()));

  api::UpdateFolderRequest body;
  body.content.content = std::move(*content);
  body.content.key_rotation = record->key_rotation;
  auto request = tavik::new_request(tavik::Method::Put, "/kivo/v1/share/{}/folder/{}", {share_id, folder_id});
  auto sent = co_await send_write(client, std::move(request), body, "Error creating update folder request",
                                   "Error sending update folder request");
  auto checked = check_code_answer(std::move(sent), StatusForm::NumberAndReason);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_await invalidate_folder_cache(client, share_id);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> move_folder(const KivoClient& client, std::string share_id,
                                                       std::string folder_id,
                                                       std::optional<std::string> parent_folder_id) {
  auto record = co_await get_folder_revision(client, share_id, folder_id);
  if (!record) co_return base::fail(std::move(record.error()).context("Error getting folder revision"));
  auto key = co_await get_folder_key(client, share_id, folder_id, record->key_rotation);
  if (!key) co_return base::fail(std::move(key.error()).context("Error opening folder key"));
  auto sealed = co_await seal_for_place(client, share_id, key->key, parent_folder_id, kMovePlace);
  zeroize_key_buffer(*key);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));

  api::MoveFolderRequest body;
  body.parent_folder_id = std::move(parent_folder_id);
  body.folder_keys.push_back(api::FolderKeyEntry{sealed->key_rotation, std::move(sealed->folder_key)});
  auto request = tavik::new_request(tavik::Method::Put, "/kivo/v1/share/{}/folder/{}/move", {share_id, folder_id});
  auto sent = co_await send_write(client, std::move(request), body, "Error creating move folder request",
                                   "Error sending move folder request");
  auto answer = check_api_response<api::CodeResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_await invalidate_folder_cache(client, share_id);
  // The folder key itself is unchanged, so its stored row stays valid.
  LOG_TRACE(kMoveLog, "Folder {} moved, cached key still valid", folder_id);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> delete_folder(const KivoClient& client, std::string share_id,
                                                         std::string folder_id) {
  auto allowed = co_await check_permission(
      client, PermissionOperation::on_folder(PermissionOperation::Kind::DeleteFolder, share_id, folder_id));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  api::DeleteFoldersRequest body;
  body.folder_ids.push_back(folder_id);
  auto request = tavik::new_request(tavik::Method::Delete, "/kivo/v1/share/{}/folder", {share_id});
  auto sent = co_await send_write(client, std::move(request), body, "Error creating delete folder request",
                                   "Error sending delete folder request");
  auto checked = check_code_answer(std::move(sent), StatusForm::NumberAndReason);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_await invalidate_folder_cache(client, share_id);
  LOG_DEBUG(kDeleteLog, "Folder {} deleted", folder_id);
  co_return base::Result<void>{};
}

}  // namespace kivo
