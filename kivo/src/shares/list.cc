#include "kivo/shares/list.h"

#include "base/json.h"
#include "kivo/api/answer.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "kivo/shares/vault.h"

namespace kivo {

boost::asio::awaitable<base::Result<std::vector<Share>>> fetch_shares(const KivoClient& client) {
  auto response = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/kivo/v1/share"));
  if (!response) co_return std::unexpected(std::move(response.error()));

  auto parsed = check_api_response<api::GetSharesResponse>(std::move(response), StatusForm::NumberAndReason);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  std::vector<Share> shares;
  shares.reserve(parsed->shares.size());
  for (api::ShareResponse& record : parsed->shares) {
    auto share = decode_share_content(std::move(record), client_restricted(client));
    if (!share) co_return std::unexpected(std::move(share.error()));
    shares.push_back(std::move(*share));
  }
  Cache cache = *client_cache(client);
  co_await cache.insert<SharesEntry>(std::make_shared<const std::vector<Share>>(shares));
  co_return shares;
}

namespace {

// The cached list itself, shared; nothing when none is cached.
boost::asio::awaitable<SharesEntry::Value> cached_list(const KivoClient& client) {
  Cache cache = *client_cache(client);
  std::optional<SharesEntry::Value> cached = co_await cache.get<SharesEntry>();
  co_return cached ? std::move(*cached) : SharesEntry::Value{};
}

// The position of the first share with the ID.
std::optional<std::size_t> find_share(const std::vector<Share>& shares, const std::string& share_id) {
  for (std::size_t i = 0; i < shares.size(); ++i) {
    if (shares[i].share_id == share_id) return i;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<std::vector<Share>>> cached_shares(const KivoClient& client) {
  SharesEntry::Value list = co_await cached_list(client);
  if (!list) co_return std::nullopt;
  co_return *list;
}

boost::asio::awaitable<base::Result<std::vector<Share>>> list_shares(const KivoClient& client) {
  if (auto cached = co_await cached_shares(client)) co_return std::move(*cached);
  co_return co_await fetch_shares(client);
}

boost::asio::awaitable<base::Result<Share>> get_share(const KivoClient& client, std::string share_id) {
  SharesEntry::Value cached = co_await cached_list(client);
  if (cached) {
    if (auto found = find_share(*cached, share_id)) co_return (*cached)[*found];
  }
  auto fetched = co_await fetch_shares(client);
  if (!fetched) {
    if (cached) co_return base::fail(std::move(fetched.error()).context("Error fetching shares"));
    co_return base::fail("Error fetching shares: " + fetched.error().message());
  }
  if (auto found = find_share(*fetched, share_id)) co_return std::move((*fetched)[*found]);
  co_return base::fail("Share with id " + share_id + " not found");
}

boost::asio::awaitable<void> invalidate_share_cache(const KivoClient& client) {
  Cache cache = *client_cache(client);
  co_await cache.invalidate<SharesEntry>();
  co_await cache.invalidate<VaultListEntry>();
}

}  // namespace kivo
