#include "kivo/folders/revisions.h"

#include <optional>
#include <utility>

#include "base/error_text.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "tavik/client/request.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::folder::list";
constexpr std::string_view kPageSize = "100";

boost::asio::awaitable<std::optional<std::vector<api::FolderResponse>>> cached_list(const KivoClient& client,
                                                                                    const std::string& share_id) {
  Cache cache = *client_cache(client);
  auto lookup = [&](FolderRevisionCache::Value& lists) -> std::optional<std::vector<api::FolderResponse>> {
    auto it = lists.find(share_id);
    if (it == lists.end()) return std::nullopt;
    return it->second;
  };
  // (g++ 12: a capturing lambda is not passed inside a co_await operand.)
  auto task = cache.with_entry<FolderRevisionCache>(lookup);
  auto found = co_await std::move(task);
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

boost::asio::awaitable<base::Result<api::FoldersWrapper>> fetch_page(const KivoClient& client,
                                                                     const std::string& share_id,
                                                                     const std::optional<std::string>& since) {
  auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/folder", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error sending list folders request"));
  tavik::HttpReq req = tavik::add_request_params(std::move(*request), "PageSize", kPageSize);
  if (since) req = tavik::add_request_params(std::move(req), "Since", *since);
  auto sent = co_await send_api_request(client, std::move(req));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending list folders request"));
  auto page = check_api_response<api::ListFoldersResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return std::move(page->folders);
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<api::FolderResponse>>> fetch_folder_revisions(
    const KivoClient& client, std::string share_id) {
  if (auto cached = co_await cached_list(client, share_id)) {
    LOG_TRACE(kLog, "Returning cached folder revisions for share {}", share_id);
    co_return std::move(*cached);
  }
  LOG_TRACE(kLog, "Fetching folder revisions from API for share {}", share_id);
  std::vector<api::FolderResponse> folders;
  std::optional<std::string> since;
  while (true) {
    auto page = co_await fetch_page(client, share_id, since);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (api::FolderResponse& f : page->folders) folders.push_back(std::move(f));
    // An empty token ends the listing like an absent one: sending it back
    // would ask for the first page again.
    if (!page->last_token || page->last_token->empty()) break;
    since = std::move(page->last_token);
  }
  Cache cache = *client_cache(client);
  auto store = [&](FolderRevisionCache::Value& lists) { lists.insert_or_assign(share_id, folders); };
  auto task = cache.update<FolderRevisionCache>(store);
  co_await std::move(task);
  co_return folders;
}

boost::asio::awaitable<base::Result<api::FolderResponse>> fetch_folder(const KivoClient& client,
                                                                       std::string share_id,
                                                                       std::string folder_id) {
  auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/folder/{}", {share_id, folder_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error sending get folder request"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending get folder request"));
  auto answer = check_api_response<api::GetFolderResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->folder);
}

boost::asio::awaitable<base::Result<api::FolderResponse>> get_folder_revision(const KivoClient& client,
                                                                              std::string share_id,
                                                                              std::string folder_id) {
  auto listed = co_await fetch_folder_revisions(client, share_id);
  if (!listed) {
    LOG_DEBUG(kLog, "Error listing folders, falling back to individual get: {}",
              base::format_with_causes(listed.error()));
  } else {
    for (api::FolderResponse& f : *listed) {
      if (f.folder_id == folder_id) {
        LOG_TRACE(kLog, "Found folder {} in cache/list", folder_id);
        co_return std::move(f);
      }
    }
  }
  LOG_TRACE(kLog, "Fetching individual folder {} from API", folder_id);
  auto fetched = co_await fetch_folder(client, share_id, folder_id);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // Only a complete listing is extended; without one the record is not
  // cached, so that it never stands for the share's whole folder list.
  bool added = false;
  Cache cache = *client_cache(client);
  auto append = [&](FolderRevisionCache::Value& lists) {
    auto it = lists.find(share_id);
    if (it == lists.end()) return;
    it->second.push_back(*fetched);
    added = true;
  };
  auto task = cache.update<FolderRevisionCache>(append);
  co_await std::move(task);
  if (added) LOG_TRACE(kLog, "Added folder {} to cache", folder_id);
  co_return std::move(*fetched);
}

boost::asio::awaitable<void> invalidate_folder_cache(const KivoClient& client, std::string share_id) {
  Cache cache = *client_cache(client);
  auto drop = [&](FolderRevisionCache::Value& lists) { lists.erase(share_id); };
  auto task = cache.update<FolderRevisionCache>(drop);
  co_await std::move(task);
}

}  // namespace kivo
