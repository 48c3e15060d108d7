#include "commands/token/shared.h"

#include <fmt/format.h>

#include "base/text.h"
#include "commands/common/item_context.h"
#include "commands/common/item_target.h"
#include "kivo/item/lookup.h"

namespace kivo::cli {

namespace pat = personal_access_token;

void write_expire_time(base::json::Writer& w, const std::optional<std::int64_t>& expire_time) {
  w.key("expire_time");
  if (expire_time) {
    w.integer(*expire_time);
  } else {
    w.null();
  }
}

base::Result<pat::CreateTokenRequest> new_create_token_request(std::string name, std::int64_t expire_time) {
  if (base::trim_white_space(name).empty()) return base::fail("Empty personal access token name");
  return pat::CreateTokenRequest{std::move(name), expire_time, false};
}

boost::asio::awaitable<base::Result<GrantTarget>> resolve_grant_target(std::shared_ptr<KivoClient> client,
                                                                       AccessGrant grant) {
  auto vault = vault_selector_from_options(std::move(grant.share_id), std::move(grant.vault_name));
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  const ItemCommandContext ctx{client};
  auto share = co_await share_id_from_vault_name(ctx, std::move(*vault));
  if (!share) co_return std::unexpected(std::move(share.error()));
  GrantTarget target{std::move(*share), std::nullopt};
  auto item = at_most_one_option(std::move(grant.item_id), std::move(grant.item_title),
                                 "Cannot specify both --item-id and --item-title");
  if (!item) co_return std::unexpected(std::move(item.error()));
  if (*item && (*item)->which == ChosenOption::Which::First) {
    target.item_id = std::move((*item)->value);
  } else if (*item) {
    const std::string& title = (*item)->value;
    auto found = co_await find_share_item(*client, target.share_id, item_title_is(title));
    if (!found) co_return base::fail(std::move(found.error()).context("Failed to list items"));
    if (!*found) co_return base::fail(fmt::format("Item not found: {}", title));
    target.item_id = std::move((*found)->id);
  }
  co_return target;
}

}  // namespace kivo::cli
