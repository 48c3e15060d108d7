/*
 * Returns an item's full revision list, from the client's cache when it holds one and otherwise
 * from the server. The list is kept under the pair of share id and item id. On a miss the pages
 * are fetched one after another, joined in the order the server sent them, and stored before they
 * go back to the caller. A failed page ends the call with its error and stores nothing, so a later
 * call asks the server again.
 */
#include "kivo/item/revisions.h"

#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::item::revisions";

boost::asio::awaitable<base::Result<std::vector<api::ItemRevision>>> fetch_all_revisions(const KivoClient& client,
                                                                                        const std::string& share_id,
                                                                                        const std::string& item_id) {
  std::vector<api::ItemRevision> out;
  std::optional<std::string> since;
  for (;;) {
    auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/item/{}/revision", {share_id, item_id});
    if (!request) co_return std::unexpected(std::move(request.error()));
    tavik::HttpReq with_query = tavik::add_request_params(std::move(*request), "PageSize", kItemRevisionPageSize);
    // The first request carries no Since; each later one carries the token of the page before it.
    if (since) with_query = tavik::add_request_params(std::move(with_query), "Since", *since);
    auto sent = co_await send_api_request(client, std::move(with_query));
    if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching items page"));
    auto page = check_api_response<api::GetItemRevisionListResponse>(std::move(sent), StatusForm::NumberAndReason);
    if (!page) co_return std::unexpected(std::move(page.error()));
    std::vector<api::ItemRevision>& revisions = page->revisions.revisions_data;
    LOG_TRACE(kLog, "Retrieved {} revisions", revisions.size());
    if (revisions.empty()) break;
    const std::size_t count = revisions.size();
    for (api::ItemRevision& r : revisions) out.push_back(std::move(r));
    // A short page is taken as the last, which saves a request. With a page size of 100, 250
    // revisions take three requests (100, 100, 50). With 200 revisions the second page is full, so
    // a token on it leads to a third request, whose empty page ends the loop above.
    if (count < kItemRevisionPageSize || !page->revisions.last_token) break;
    since = std::move(page->revisions.last_token);
  }
  LOG_TRACE(kLog, "Finished item revision retrieval process. Retrieved {} revisions", out.size());
  co_return out;
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<api::ItemRevision>>> get_item_revisions(const KivoClient& client,
                                                                                       std::string share_id,
                                                                                       std::string item_id) {
  Cache cache = *client_cache(client);
  co_await cache.ensure_default<ItemRevisionCache>();
  const auto key = std::make_pair(share_id, item_id);
  if (auto cached = co_await cache.get<ItemRevisionCache>()) {
    // An empty list that was stored earlier is a hit too.
    if (auto it = cached->find(key); it != cached->end()) co_return std::move(it->second);
  }
  auto fetched = co_await fetch_all_revisions(client, share_id, item_id);
  if (!fetched) co_return base::fail(std::move(fetched.error()).context("Error fetching item revisions"));
  // Copied, not moved, because the same list is returned right after. An entry already under this
  // key is replaced.
  co_await cache.update<ItemRevisionCache>([&](ItemRevisionCache::Value& map) { map[key] = *fetched; });
  co_return std::move(*fetched);
}

}  // namespace kivo
