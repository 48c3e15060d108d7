#include "kivo/shares/keys.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "kivo/shares/list.h"

namespace kivo {

namespace {
constexpr const char* kLog = "kivo::share::keys";
}

std::vector<ShareKey> clone_share_keys(const std::vector<ShareKey>& keys) {
  std::vector<ShareKey> out;
  out.reserve(keys.size());
  for (const ShareKey& k : keys) out.push_back(ShareKey{k.key.clone(), k.key_rotation});
  return out;
}

void zeroize_share_keys(std::vector<ShareKey>& keys) {
  for (ShareKey& k : keys) zeroize_key_buffer(k);
  keys.clear();
}

std::string to_debug_string(const Pagination& pagination) {
  return fmt::format("Pagination {{ page_size: {}, page: {} }}", pagination.page_size, pagination.page);
}

ShareKeyCache::ShareKeyCache() : keys_(std::make_shared<Keys>()), locks_(std::make_shared<Locks>()) {}

boost::asio::awaitable<std::shared_ptr<base::AsyncMutex>> ShareKeyCache::share_lock(const std::string& share_id) const {
  auto guard = co_await locks_->lock.lock();
  auto& slot = locks_->by_share[share_id];
  if (!slot) slot = std::make_shared<base::AsyncMutex>();
  co_return slot;
}

boost::asio::awaitable<base::Result<std::vector<ShareKey>>> ShareKeyCache::get_or_fetch(std::string share_id,
                                                                                       Fetch fetch) const {
  {
    auto read = co_await keys_->lock.read();
    auto it = keys_->by_share.find(share_id);
    if (it != keys_->by_share.end()) {
      LOG_TRACE(kLog, "Returning cached share keys for {}", share_id);
      co_return clone_share_keys(it->second);
    }
  }
  std::shared_ptr<base::AsyncMutex> mutex = co_await share_lock(share_id);
  auto held = co_await mutex->lock();
  {
    auto read = co_await keys_->lock.read();
    auto it = keys_->by_share.find(share_id);
    if (it != keys_->by_share.end()) {
      LOG_TRACE(kLog, "Returning cached share keys after double-check for {}", share_id);
      co_return clone_share_keys(it->second);
    }
  }
  LOG_TRACE(kLog, "Fetching share keys for {}", share_id);
  base::Result<std::vector<ShareKey>> fetched = co_await fetch();
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  {
    auto write = co_await keys_->lock.write();
    keys_->by_share.insert_or_assign(share_id, clone_share_keys(*fetched));
  }
  co_return fetched;
}

boost::asio::awaitable<base::Result<std::vector<api::ShareKeyResponse>>> fetch_share_key_pages(
    const KivoClient& client, std::string share_id) {
  Pagination pagination;
  std::vector<api::ShareKeyResponse> keys;
  while (true) {
    LOG_TRACE(kLog, "Retrieving page {}", to_debug_string(pagination));
    // The share id is one path segment whatever it holds; "", "." and ".."
    // are refused before anything is sent.
    auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/key", {share_id});
    if (!request) co_return base::fail(std::move(request.error()).context("Error getting page for share keys"));
    *request = tavik::add_request_params(std::move(*request), "Page", pagination.page);
    *request = tavik::add_request_params(std::move(*request), "PageSize", pagination.page_size);
    auto response = co_await send_api_request(client, std::move(*request));
    if (!response) co_return base::fail(std::move(response.error()).context("Error getting page for share keys"));
    auto parsed = check_api_response<api::GetShareKeysResponse>(std::move(response), StatusForm::NumberAndReason);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    std::vector<api::ShareKeyResponse>& page = parsed->share_keys.keys;
    LOG_TRACE(kLog, "Retrieved {} share keys", page.size());
    const std::size_t count = page.size();
    for (api::ShareKeyResponse& key : page) keys.push_back(std::move(key));
    if (count < pagination.page_size) break;
    ++pagination.page;
  }
  LOG_TRACE(kLog, "Finished ShareKey retrieval process. Retrieved {} keys", keys.size());
  co_return keys;
}

namespace {

boost::asio::awaitable<base::Result<std::vector<ShareKey>>> fetch_and_decode(std::shared_ptr<const KivoClient> client,
                                                                             std::string share_id) {
  auto pages = co_await fetch_share_key_pages(*client, share_id);
  if (!pages) co_return base::fail(std::move(pages.error()).context("Error requesting share keys"));
  std::vector<ShareKey> keys;
  keys.reserve(pages->size());
  for (const api::ShareKeyResponse& response : *pages) {
    auto key = decode_base64_secret(response.key);
    if (!key) {
      zeroize_share_keys(keys);
      co_return base::fail(std::move(key.error()).context("Error decoding ShareKey key"));
    }
    keys.push_back(ShareKey{std::move(*key), response.key_rotation});
  }
  co_return keys;
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<ShareKey>>> get_share_keys(const KivoClient& client,
                                                                           std::string share_id) {
  Cache cache = *client_cache(client);
  std::optional<ShareKeyCache> key_cache =
      co_await cache.with_entry<ShareKeyCacheEntry>([](ShareKeyCache& stored) { return stored; });
  if (!key_cache) co_return base::fail("ShareKeyCache has an unexpected type");
  std::shared_ptr<const KivoClient> copy = copy_client(client);
  ShareKeyCache::Fetch fetch = [copy, share_id]() { return fetch_and_decode(copy, share_id); };
  co_return co_await key_cache->get_or_fetch(std::move(share_id), std::move(fetch));
}

}  // namespace kivo
