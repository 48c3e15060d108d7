#include "kivo/folders/content.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <set>
#include <utility>

#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/crypto/sealed_text.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/folders/folder_key.h"
#include "kivo/folders/revisions.h"

namespace kivo {

namespace {

constexpr const char* kListLog = "kivo::folder::list";
constexpr const char* kOpenLog = "kivo::folder::open";

// Decodes, decrypts and parses `Content`; a failed decryption is logged
// under `log_target`.
base::Result<FolderData> open_content(const api::FolderResponse& folder, const FolderKey& key,
                                      const char* log_target) {
  auto plain = open_sealed_text(folder.content, key.key.span(), EncryptionTagKind::FolderContent,
                                "Error decoding folder content", "Error decrypting folder content", log_target);
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto data = ostrel::kivo_types::decode_folder_content(plain->span());
  if (!data) return base::fail(std::move(data.error()).context("Error deserializing folder content"));
  return std::move(*data);
}

}  // namespace

base::Result<FolderData> decrypt_folder_content(const api::FolderResponse& folder, const FolderKey& key) {
  if (folder.content_format_version != 1) {
    return base::fail(
        fmt::format("Unsupported content format version for folder content: {}", folder.content_format_version));
  }
  return open_content(folder, key, kListLog);
}

std::vector<std::string> sort_folders_by_hierarchy(const std::vector<api::FolderResponse>& folders) {
  std::vector<std::string> out;
  if (folders.empty()) return out;
  std::set<std::string_view> known;
  for (const api::FolderResponse& f : folders) known.insert(f.folder_id);
  std::vector<std::string> top;
  std::map<std::string_view, std::vector<std::string>> children;
  for (const api::FolderResponse& f : folders) {
    if (!f.parent_folder_id) {
      top.push_back(f.folder_id);
    } else if (known.contains(*f.parent_folder_id)) {
      children[*f.parent_folder_id].push_back(f.folder_id);
    } else {
      LOG_WARN(kListLog, "Found dangling folder [folder_id={}] [missing_parent_id={}]", f.folder_id,
               *f.parent_folder_id);
    }
  }
  // A folder ID that the service repeats could place a folder below
  // itself; each ID is emitted once at most, so such a list still ends.
  std::set<std::string> emitted;
  std::deque<std::string> queue(top.begin(), top.end());
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    if (!emitted.insert(id).second) continue;
    if (auto it = children.find(id); it != children.end()) {
      for (const std::string& child : it->second) queue.push_back(child);
    }
    out.push_back(std::move(id));
  }
  return out;
}

boost::asio::awaitable<base::Result<OpenedFolder>> open_folder_revision(const KivoClient& client,
                                                                        std::string share_id,
                                                                        const api::FolderResponse& folder,
                                                                        const KnownFolders& known) {
  std::optional<FolderKey> key = co_await cached_folder_key(client, share_id, folder.folder_id, folder.key_rotation);
  if (!key) {
    auto opened = co_await fetch_and_open_folder_key(client, share_id, folder, known);
    if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening folder key"));
    key = std::move(*opened);
  }
  auto content = decrypt_folder_content(folder, *key);
  zeroize_key_buffer(*key);
  if (!content) co_return base::fail(std::move(content.error()).context("Error opening folder content"));
  co_return OpenedFolder{folder.folder_id, share_id, folder.parent_folder_id, std::move(*content)};
}

boost::asio::awaitable<base::Result<FolderData>> open_folder(const KivoClient& client, std::string share_id,
                                                             std::string folder_id) {
  auto record = co_await get_folder_revision(client, share_id, folder_id);
  if (!record) co_return base::fail(std::move(record.error()).context("Error getting folder revision"));
  auto key = co_await get_folder_key(client, share_id, folder_id, record->key_rotation);
  if (!key) co_return base::fail(std::move(key.error()).context("Error opening folder key"));
  auto content = open_content(*record, *key, kOpenLog);
  zeroize_key_buffer(*key);
  co_return content;
}

boost::asio::awaitable<base::Result<std::vector<OpenedFolder>>> list_folders(const KivoClient& client,
                                                                             std::string share_id) {
  auto listed = co_await fetch_folder_revisions(client, share_id);
  if (!listed) co_return base::fail(std::move(listed.error()).context("Error fetching all folder revisions"));
  std::vector<OpenedFolder> result;
  if (listed->empty()) co_return result;
  std::vector<api::FolderResponse> folders = std::move(*listed);
  KnownFolders by_id;
  for (const api::FolderResponse& f : folders) by_id.insert_or_assign(f.folder_id, f);

  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (const api::FolderResponse& f : folders) {
    if (f.parent_folder_id && !by_id.contains(*f.parent_folder_id) && seen.insert(*f.parent_folder_id).second) {
      missing.push_back(*f.parent_folder_id);
    }
  }
  for (const std::string& parent : missing) {
    auto fetched = co_await get_folder_revision(client, share_id, parent);
    if (!fetched) {
      LOG_DEBUG(kListLog, "Could not fetch missing parent folder {}: {}. Will discard this branch.", parent,
                fetched.error().message());
      continue;
    }
    LOG_TRACE(kListLog, "Fetched missing parent folder {}", parent);
    by_id.insert_or_assign(parent, *fetched);
    folders.push_back(std::move(*fetched));
  }

  for (const std::string& id : sort_folders_by_hierarchy(folders)) {
    const api::FolderResponse& record = by_id.at(id);
    auto opened = co_await open_folder_revision(client, share_id, record, by_id);
    if (!opened) {
      LOG_WARN(kListLog, "Error opening folder {}: {}. Skipping.", id, opened.error().message());
      continue;
    }
    result.push_back(std::move(*opened));
  }
  co_return result;
}

boost::asio::awaitable<base::Result<OpenedFolder>> open_folder_for_event(const KivoClient& client,
                                                                         std::string share_id,
                                                                         std::string folder_id) {
  auto record = co_await fetch_folder(client, share_id, folder_id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  const KnownFolders none;
  auto opened = co_await open_folder_revision(client, share_id, *record, none);
  if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening folder"));
  co_return std::move(*opened);
}

}  // namespace kivo
