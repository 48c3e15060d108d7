#include "kivo/auth/user_access.h"

#include "base/json.h"
#include "kivo/client_context.h"
#include "tavik/client/request.h"

namespace kivo {

boost::asio::awaitable<base::Result<api::UserInfo>> get_user_access(const KivoClient& client) {
  auto sent = co_await client.send_api_request(tavik::new_request(tavik::Method::Get, "kivo/v1/user/access"));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error retrieving user info"));
  ApiResponse response{sent->status, std::move(sent->body)};
  if (!is_success(response.status)) co_return std::unexpected(api_response_error(response));
  auto parsed = base::json::from_json<api::GetUserInfoResponse>(response.body_text());
  if (!parsed) {
    log_api_error_body(response);
    co_return base::fail("Error parsing response body: " + parsed.error().message());
  }
  // The cache is shared by copies of the client object; the handle itself
  // is not changed.
  Cache cache = client.cache;
  co_await cache.insert<PlanTypeEntry>(parsed->access.plan.plan_type);
  co_return std::move(parsed->access);
}

boost::asio::awaitable<base::Result<api::PlanType>> get_plan_type(const KivoClient& client) {
  Cache cache = client.cache;
  if (auto cached = co_await cache.get<PlanTypeEntry>()) co_return *cached;
  auto access = co_await get_user_access(client);
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return access->plan.plan_type;
}

}  // namespace kivo
