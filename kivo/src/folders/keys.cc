#include "kivo/folders/keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "base/error_text.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/folders/revisions.h"
#include "kivo/host/client_features.h"
#include "kivo/host/storage.h"
#include "kivo/shares/list.h"
#include "kivo/shares/open_key.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::folder::open";

// The folder-key storage, asked afresh at each use; none when the local
// storage cannot be had.
boost::asio::awaitable<std::shared_ptr<FolderKeyStorage>> folder_key_storage(const KivoClient& client) {
  if (!client_features(client)) co_return nullptr;
  auto storage = co_await client_features(client)->data_storage();
  if (!storage || !*storage) co_return nullptr;
  co_return co_await (*storage)->get_folder_key_storage();
}

// The stored key of that rotation; every other stored key is wiped. Any
// failure counts as nothing stored.
boost::asio::awaitable<std::optional<FolderKey>> stored_folder_key(const KivoClient& client,
                                                                   const std::string& share_id,
                                                                   const std::string& folder_id,
                                                                   std::uint8_t rotation) {
  auto storage = co_await folder_key_storage(client);
  if (!storage) co_return std::nullopt;
  auto loaded = co_await storage->load_folder_keys(share_id, folder_id);
  if (!loaded || !*loaded) co_return std::nullopt;
  std::optional<FolderKey> found;
  for (FolderKey& key : **loaded) {
    if (!found && key.key_rotation == rotation) {
      found = std::move(key);
    } else {
      zeroize_key_buffer(key);
    }
  }
  co_return found;
}

// Stores a copy of the key under the folder; the storage's error, or
// nothing stored without a storage.
boost::asio::awaitable<base::Result<void>> store_folder_key(const std::shared_ptr<FolderKeyStorage>& storage,
                                                            const std::string& share_id,
                                                            const std::string& folder_id, const FolderKey& key) {
  std::vector<FolderKey> keys;
  keys.push_back(FolderKey{key.key.clone(), key.key_rotation});
  co_return co_await storage->save_folder_keys(share_id, folder_id, std::move(keys));
}

// Replaces `current` with `next`, wiping what it held.
void replace_key(std::optional<FolderKey>& current, FolderKey next) {
  if (current) zeroize_key_buffer(*current);
  current = std::move(next);
}

// The key of the first folder of the path: the share key itself at the
// root of a folder share, else its sealed key opened with the share key.
boost::asio::awaitable<base::Result<base::SecretBytes>> open_top_key(const KivoClient& client,
                                                                     const std::string& share_id,
                                                                     const api::FolderResponse& folder,
                                                                     bool shared_root) {
  if (shared_root) {
    auto share_key = co_await open_share_key_for_rotation(client, share_id, folder.key_rotation);
    if (!share_key) co_return base::fail(std::move(share_key.error()).context("Error opening share key"));
    base::SecretBytes copy = share_key->key.clone();
    zeroize_key_buffer(*share_key);
    co_return copy;
  }
  auto sealed = decode_base64(folder.folder_key);
  if (!sealed) co_return base::fail(std::move(sealed.error()).context("Error decoding folder key"));
  auto share_key = co_await open_share_key_for_rotation(client, share_id, folder.key_rotation);
  if (!share_key) co_return base::fail(std::move(share_key.error()).context("Error opening share key"));
  auto opened = decrypt_symmetric(*sealed, share_key->key.span(), EncryptionTagKind::FolderKey);
  zeroize_key_buffer(*share_key);
  if (!opened) {
    LOG_ERROR(kLog, "Error decrypting folder key with share key: {}", opened.error().message());
    co_return base::fail("Error decrypting folder key with share key");
  }
  co_return std::move(*opened);
}

boost::asio::awaitable<base::Result<base::SecretBytes>> open_nested_key(const api::FolderResponse& folder,
                                                                        const std::optional<FolderKey>& parent) {
  auto sealed = decode_base64(folder.folder_key);
  if (!sealed) co_return base::fail(std::move(sealed.error()).context("Error decoding folder key"));
  if (!parent) co_return base::fail("Parent key not available");
  auto opened = decrypt_symmetric(*sealed, parent->key.span(), EncryptionTagKind::FolderKey);
  if (!opened) {
    LOG_ERROR(kLog, "Error decrypting folder key with parent key: {}", opened.error().message());
    co_return base::fail("Error decrypting folder key with parent key");
  }
  co_return std::move(*opened);
}

}  // namespace

boost::asio::awaitable<std::optional<FolderKey>> cached_folder_key(const KivoClient& client, std::string share_id,
                                                                   std::string folder_id,
                                                                   std::uint8_t key_rotation) {
  auto key = co_await stored_folder_key(client, share_id, folder_id, key_rotation);
  if (key) {
    LOG_TRACE(kLog, "Using cached decrypted folder key from database for folder {} rotation {}", folder_id,
              key_rotation);
  }
  co_return key;
}

boost::asio::awaitable<base::Result<FolderKey>> fetch_and_open_folder_key(const KivoClient& client,
                                                                          std::string share_id,
                                                                          const api::FolderResponse& folder,
                                                                          const KnownFolders& known) {
  auto key = co_await open_folder_key(client, share_id, folder, known);
  if (!key) co_return base::fail(std::move(key.error()).context("Error opening folder key from API"));
  auto storage = co_await folder_key_storage(client);
  if (!storage) co_return std::move(key);
  auto stored = co_await store_folder_key(storage, share_id, folder.folder_id, *key);
  if (!stored) LOG_WARN(kLog, "Error storing folder key: {}", base::format_with_causes(stored.error()));
  co_return std::move(key);
}

boost::asio::awaitable<base::Result<FolderKey>> open_folder_key(const KivoClient& client, std::string share_id,
                                                                const api::FolderResponse& folder,
                                                                const KnownFolders& known) {
  auto share = co_await get_share(client, share_id);
  if (!share) co_return base::fail(std::move(share.error()).context("Error getting share"));
  std::optional<std::string> root;
  if (share->target.type == api::TargetType::Folder && !share->target.target_id.empty()) {
    root = share->target.target_id;
  }
  auto path = co_await build_folder_path(client, share_id, folder, known, root);
  if (!path) co_return std::unexpected(std::move(path.error()));

  std::optional<FolderKey> current;
  for (std::size_t i = 0; i < path->size(); ++i) {
    const api::FolderResponse& f = (*path)[i];
    if (auto stored = co_await stored_folder_key(client, share_id, f.folder_id, f.key_rotation)) {
      LOG_TRACE(kLog, "Using cached key for folder {} in path", f.folder_id);
      replace_key(current, std::move(*stored));
      continue;
    }
    // The position in the path decides, not the parent link: the first
    // folder opens through the share, every later one with the key before it.
    base::Result<base::SecretBytes> opened = base::fail("Failed to decrypt folder key");
    if (i > 0) {
      opened = co_await open_nested_key(f, current);
    } else {
      opened = co_await open_top_key(client, share_id, f, root && *root == f.folder_id);
    }
    if (!opened) {
      if (current) zeroize_key_buffer(*current);
      co_return std::unexpected(std::move(opened.error()));
    }
    FolderKey next{std::move(*opened), f.key_rotation};
    if (auto storage = co_await folder_key_storage(client)) {
      auto stored = co_await store_folder_key(storage, share_id, f.folder_id, next);
      if (!stored) LOG_WARN(kLog, "Error storing folder key: {}", base::format_with_causes(stored.error()));
    }
    replace_key(current, std::move(next));
  }
  if (!current) co_return base::fail("Failed to decrypt folder key");
  co_return std::move(*current);
}

boost::asio::awaitable<base::Result<std::vector<api::FolderResponse>>> build_folder_path(
    const KivoClient& client, std::string share_id, const api::FolderResponse& folder, const KnownFolders& known,
    std::optional<std::string> root_folder_id) {
  KnownFolders folders = known;
  folders.insert_or_assign(folder.folder_id, folder);
  std::set<std::string> visited;
  std::vector<api::FolderResponse> path;
  bool listed = false;
  std::optional<std::string> current = folder.folder_id;
  while (current) {
    const std::string id = *current;
    if (!visited.insert(id).second) co_return base::fail(fmt::format("Cycle detected in folder hierarchy at {}", id));
    auto it = folders.find(id);
    if (it == folders.end() && !listed) {
      listed = true;
      auto all = co_await fetch_folder_revisions(client, share_id);
      if (!all) {
        LOG_DEBUG(kLog, "Error listing folders, falling back to individual get: {}",
                  base::format_with_causes(all.error()));
      } else {
        for (api::FolderResponse& f : *all) {
          std::string key = f.folder_id;
          folders.try_emplace(std::move(key), std::move(f));
        }
      }
      it = folders.find(id);
    }
    if (it == folders.end()) {
      auto fetched = co_await fetch_folder(client, share_id, id);
      if (!fetched) {
        co_return base::fail(std::move(fetched.error()).context(fmt::format("Folder {} not found in share", id)));
      }
      it = folders.insert_or_assign(id, std::move(*fetched)).first;
    }
    path.push_back(it->second);
    if (root_folder_id && *root_folder_id == id) break;
    current = it->second.parent_folder_id;
  }
  std::reverse(path.begin(), path.end());
  co_return path;
}

}  // namespace kivo
