#include "kivo/item/get_one.h"

#include <fmt/format.h>

#include "kivo/utils.h"

namespace kivo {

boost::asio::awaitable<base::Result<api::ItemRevision>> fetch_item_revision(const KivoClient& client,
                                                                            std::string share_id,
                                                                            std::string item_id) {
  auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/item/{}", {share_id, item_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error fetching item"));
  auto sent = co_await client.send_api_request(std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching item"));
  const tavik::HttpRes& res = *sent;
  // Every refusal ends the same way here: the body's error code is not read.
  if (!is_success(res.status)) {
    log_api_error_body(res);
    co_return base::fail(fmt::format("Invalid status code: {}", res.status));
  }
  auto parsed =
      base::json::from_json<api::GetItemResponse>(std::span<const std::uint8_t>(res.body.data(), res.body.size()));
  if (!parsed) co_return base::fail(std::move(parsed.error()).context("Error parsing item response"));
  co_return std::move(parsed->item);
}

}  // namespace kivo
