#include "kivo/shares/groups.h"

#include "base/json.h"
#include "kivo/shares/list.h"

namespace kivo {

boost::asio::awaitable<base::Result<std::vector<api::GroupResponse>>> fetch_groups(const ClientContext& client) {
  auto response = co_await client.send_api_request(new_request(ApiMethod::Get, "/core/v4/groups"));
  if (!response) co_return base::fail(std::move(response.error()).context("Error fetching groups"));
  if (!is_success(response->status)) co_return std::unexpected(api_response_error(*response));
  auto parsed = base::json::from_json<api::GetGroupsResponse>(response->body_text());
  if (!parsed) {
    log_api_error_body(*response);
    co_return base::fail("Error parsing response body: " + response_read_error(parsed.error()));
  }
  co_return std::move(parsed->groups);
}

boost::asio::awaitable<base::Result<std::vector<Group>>> get_groups(const ClientContext& client) {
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
