#include "kivo/item/alias.h"

#include <fmt/format.h>

#include "kivo/api/answer.h"
#include "kivo/api/item.h"
#include "kivo/api/telemetry.h"
#include "kivo/client_access.h"
#include "kivo/item/create.h"
#include "kivo/item/list.h"
#include "kivo/permission/permission.h"
#include "kivo/telemetry/usage_events.h"

namespace kivo {

namespace {

// The options' first suffix and mailbox with the sealed alias item.
boost::asio::awaitable<base::Result<api::CreateCustomAliasRequest>> build_create_alias_request(
    const KivoClient& client, const std::string& share_id, std::string prefix) {
  auto fetch = get_alias_options(client, share_id);
  auto options = co_await std::move(fetch);
  if (!options) co_return base::fail(std::move(options.error()).context("Error fetching alias options"));
  if (options->suffixes.empty()) co_return base::fail("No suffix found");
  if (options->mailboxes.empty()) co_return base::fail("No mailbox found");
  auto build = build_create_item_request(client, share_id, std::nullopt, fmt::format("Alias for {}", prefix), "",
                                         AliasItem{}, {});
  auto item = co_await std::move(build);
  if (!item) co_return base::fail(std::move(item.error()).context("Error creating create_alias_item request"));
  api::CreateCustomAliasRequest request;
  request.prefix = std::move(prefix);
  request.signed_suffix = std::move(options->suffixes.front().signed_suffix);
  request.mailbox_ids = {options->mailboxes.front().id};
  request.alias_name = std::nullopt;
  request.item = std::move(*item);
  co_return request;
}

boost::asio::awaitable<base::Result<CreatedAlias>> send_create_alias(const KivoClient& client,
                                                                     const std::string& share_id, std::string prefix) {
  auto build = build_create_alias_request(client, share_id, std::move(prefix));
  auto body = co_await std::move(build);
  if (!body) co_return base::fail(std::move(body.error()).context("Error creating create_alias request"));
  auto request = tavik::new_request(tavik::Method::Post, "/kivo/v1/share/{}/alias/custom", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error serializing create_alias request"));
  tavik::HttpReq with_body = tavik::set_json_body(std::move(*request), *body);
  auto sent = co_await send_api_request(client, std::move(with_body));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending create alias request"));
  auto created = check_api_response<api::CreateItemResponse>(std::move(sent), StatusForm::Number);
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto invalidate = invalidate_items_cache(client, share_id);
  co_await std::move(invalidate);
  if (!created->item.alias_email) co_return base::fail("Error getting email from created alias");
  const ItemCreatedEvent event(api::ItemContentKind::Alias);
  auto emit = emit_telemetry_event(client, event);
  co_await std::move(emit);
  co_return CreatedAlias{std::move(created->item.item_id), std::move(*created->item.alias_email)};
}

}  // namespace

boost::asio::awaitable<base::Result<api::AliasOptionsResponse>> get_alias_options(const KivoClient& client,
                                                                                  std::string share_id) {
  auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/alias/options", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error fetching alias options"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching alias options"));
  auto answer = check_api_response<api::GetAliasOptionsResponse>(std::move(sent), StatusForm::Number);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->options.can_create_alias)
    co_return base::fail("Server does not support creating aliases for this share");
  co_return std::move(answer->options);
}

boost::asio::awaitable<base::Result<CreatedAlias>> create_alias(const KivoClient& client, std::string share_id,
                                                                std::string prefix) {
  const PermissionOperation create = PermissionOperation::on_share(PermissionOperation::Kind::CreateAlias, share_id);
  auto allowed = co_await check_permission(client, create);
  if (!allowed) co_return base::fail(std::move(allowed.error()).context("Error creating alias"));
  auto send = send_create_alias(client, share_id, std::move(prefix));
  auto created = co_await std::move(send);
  if (!created) co_return base::fail(std::move(created.error()).context("Error creating alias"));
  co_return std::move(*created);
}

}  // namespace kivo
