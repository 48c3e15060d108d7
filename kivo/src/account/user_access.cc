#include "kivo/account/user_access.h"

#include "kivo/api/answer.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "tavik/client/request.h"

namespace kivo {

boost::asio::awaitable<base::Result<api::UserInfo>> get_user_access(const KivoClient& client) {
  auto sent = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "kivo/v1/user/access"));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error retrieving user info"));
  auto access = check_api_response<api::GetUserInfoResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // The cache is shared by copies of the client object; the handle itself
  // is not changed.
  Cache cache = *client_cache(client);
  co_await cache.insert<PlanTypeEntry>(access->access.plan.plan_type);
  co_return std::move(access->access);
}

boost::asio::awaitable<base::Result<api::PlanType>> get_plan_type(const KivoClient& client) {
  Cache cache = *client_cache(client);
  if (auto cached = co_await cache.get<PlanTypeEntry>()) co_return *cached;
  auto access = co_await get_user_access(client);
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return access->plan.plan_type;
}

}  // namespace kivo
