#include "kivo/shares/groups.h"

#include "base/json.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/shares/list.h"

namespace kivo {

boost::asio::awaitable<base::Result<std::vector<api::GroupResponse>>> fetch_groups(const KivoClient& client) {
  auto response = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/core/v4/groups"));
  if (!response) co_return base::fail(std::move(response.error()).context("Error fetching groups"));
  auto parsed = check_api_response<api::GetGroupsResponse>(std::move(response), StatusForm::NumberAndReason);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  co_return std::move(parsed->groups);
}

boost::asio::awaitable<base::Result<std::vector<Group>>> get_groups(const KivoClient& client) {
  auto groups = co_await fetch_groups(client);
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  std::vector<Group> out;
  for (api::GroupResponse& g : *groups) {
    if (!g.address) continue;
    out.push_back(Group{std::move(g.id), addresses_from_response(std::move(*g.address))});
  }
  co_return out;
}

}  // namespace kivo
