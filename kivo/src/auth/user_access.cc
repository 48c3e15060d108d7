#include "kivo/auth/user_access.h"

#include "base/json.h"
#include "kivo/client_context.h"
#include "tavik/client/request.h"

namespace kivo {

namespace {

// The answer's check, whichever way it was sent.
base::Result<api::UserInfo> read_user_access(const ApiResponse& response) {
  if (!is_success(response.status)) return std::unexpected(api_response_error(response));
  auto parsed = base::json::from_json<api::GetUserInfoResponse>(response.body_text());
  if (!parsed) {
    log_api_error_body(response);
    return base::fail("Error parsing response body: " + parsed.error().message());
  }
  return std::move(parsed->access);
}

}  // namespace

boost::asio::awaitable<base::Result<api::UserInfo>> get_user_access(const KivoClient& client) {
  auto sent = co_await client.send_api_request(tavik::new_request(tavik::Method::Get, "kivo/v1/user/access"));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error retrieving user info"));
  auto access = read_user_access(ApiResponse{sent->status, std::move(sent->body)});
  if (!access) co_return std::unexpected(std::move(access.error()));
  // The cache is shared by copies of the client object; the handle itself
  // is not changed.
  Cache cache = client.cache;
  co_await cache.insert<PlanTypeEntry>(access->plan.plan_type);
  co_return std::move(*access);
}

boost::asio::awaitable<base::Result<api::UserInfo>> get_user_access(const ClientContext& client) {
  auto sent = co_await client.send_api_request(new_request(ApiMethod::Get, "kivo/v1/user/access"));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error retrieving user info"));
  auto access = read_user_access(*sent);
  if (!access) co_return std::unexpected(std::move(access.error()));
  Cache cache = client.cache;
  co_await cache.insert<PlanTypeEntry>(access->plan.plan_type);
  co_return std::move(*access);
}

boost::asio::awaitable<base::Result<api::PlanType>> get_plan_type(const KivoClient& client) {
  Cache cache = client.cache;
  if (auto cached = co_await cache.get<PlanTypeEntry>()) co_return *cached;
  auto access = co_await get_user_access(client);
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return access->plan.plan_type;
}

boost::asio::awaitable<base::Result<api::PlanType>> get_plan_type(const ClientContext& client) {
  Cache cache = client.cache;
  if (auto cached = co_await cache.get<PlanTypeEntry>()) co_return *cached;
  auto access = co_await get_user_access(client);
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return access->plan.plan_type;
}

}  // namespace kivo
