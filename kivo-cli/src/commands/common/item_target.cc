#include "commands/common/item_target.h"

#include <fmt/format.h>

#include "commands/common/agent_reason.h"
#include "commands/common/user_settings.h"
#include "kivo/client.h"
#include "kivo/item/lookup.h"

namespace kivo::cli {

namespace {

constexpr std::string_view kUriWithOptionsMessage =
    "When using URI, do not provide share-id, vault-name, item-id, or item-title";

}  // namespace

base::Result<ItemTarget> item_or_reference_target(std::optional<std::string> share_id,
                                                  std::optional<std::string> vault_name,
                                                  std::optional<std::string> item_id,
                                                  std::optional<std::string> item_title,
                                                  std::optional<std::string> field,
                                                  std::optional<std::string> reference) {
  if (reference) {
    if (share_id || vault_name || item_id || item_title) return base::fail(std::string(kUriWithOptionsMessage));
    return ItemTarget{ItemTarget::Reference{std::move(*reference)}};
  }
  auto pair = item_target_from_args(std::move(share_id), std::move(vault_name), std::move(item_id),
                                    std::move(item_title));
  if (!pair) return std::unexpected(std::move(pair.error()));
  return ItemTarget{ItemTarget::Options{std::move(pair->vault), std::move(pair->item), std::move(field)}};
}

boost::asio::awaitable<base::Result<ItemTarget>> item_or_reference_target(const ItemCommandContext& ctx,
                                                                          std::optional<std::string> share_id,
                                                                          std::optional<std::string> vault_name,
                                                                          std::optional<std::string> item_id,
                                                                          std::optional<std::string> item_title,
                                                                          std::optional<std::string> field,
                                                                          std::optional<std::string> reference) {
  if (!reference) {
    auto filled = co_await fill_default_vault(ctx.client->features, share_id, vault_name, std::nullopt);
    if (!filled) co_return std::unexpected(std::move(filled.error()));
  }
  co_return item_or_reference_target(std::move(share_id), std::move(vault_name), std::move(item_id),
                                     std::move(item_title), std::move(field), std::move(reference));
}

base::Result<ItemSelector> item_selector_from_args(std::optional<std::string> item_id,
                                                   std::optional<std::string> item_title) {
  auto chosen = require_exactly_one_option(std::move(item_id), std::move(item_title), "--item-id", "--item-title");
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (chosen->which == ChosenOption::Which::First) return ItemSelector::item_id(std::move(chosen->value));
  return ItemSelector::item_title(std::move(chosen->value));
}

base::Result<VaultAndItem> item_target_from_args(std::optional<std::string> share_id,
                                                 std::optional<std::string> vault_name,
                                                 std::optional<std::string> item_id,
                                                 std::optional<std::string> item_title) {
  auto vault = vault_selector_from_options(std::move(share_id), std::move(vault_name));
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto item = item_selector_from_args(std::move(item_id), std::move(item_title));
  if (!item) return std::unexpected(std::move(item.error()));
  return VaultAndItem{std::move(*vault), std::move(*item)};
}

base::Result<MemberTarget> member_target_from_args(std::optional<std::string> email,
                                                   std::optional<std::string> group_id,
                                                   std::optional<std::string> group_name) {
  const int given = int(email.has_value()) + int(group_id.has_value()) + int(group_name.has_value());
  if (given != 1) return base::fail("Please provide exactly one of: email, --group-id or --group-name");
  if (email) return MemberTarget{MemberTarget::Kind::Email, std::move(*email)};
  if (group_id) return MemberTarget{MemberTarget::Kind::GroupId, std::move(*group_id)};
  return MemberTarget{MemberTarget::Kind::GroupName, std::move(*group_name)};
}

std::optional<std::string> first_present(std::optional<std::string> first, std::optional<std::string> second) {
  return first ? std::move(first) : std::move(second);
}

namespace {

base::Error bracketed_lookup_error(base::Error lookup, std::string_view vault_name) {
  return base::Error(fmt::format("Error finding vault [{}]: {}", vault_name, lookup.message()));
}

}  // namespace

boost::asio::awaitable<base::Result<std::string>> share_id_from_vault_name(const ItemCommandContext& ctx,
                                                                          VaultSelector selector) {
  co_return co_await share_id_of(ctx.kivo(), std::move(selector), bracketed_lookup_error);
}

boost::asio::awaitable<base::Result<VaultSelector>> attachment_vault_selector(const ItemCommandContext& ctx,
                                                                             std::optional<std::string> share_id,
                                                                             std::optional<std::string> vault_name) {
  auto filled = co_await fill_default_vault(ctx.client->features, share_id, vault_name, kNoDefaultVaultMessage);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  co_return vault_selector_from_options(std::move(share_id), std::move(vault_name));
}

boost::asio::awaitable<base::Result<AttachmentTarget>> attachment_target(const ItemCommandContext& ctx,
                                                                         std::optional<std::string> share_id,
                                                                         std::optional<std::string> vault_name,
                                                                         std::optional<std::string> item_id,
                                                                         std::optional<std::string> item_title) {
  auto vault = co_await attachment_vault_selector(ctx, std::move(share_id), std::move(vault_name));
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto item = item_selector_from_args(std::move(item_id), std::move(item_title));
  if (!item) co_return std::unexpected(std::move(item.error()));
  if (ctx.agent_session()) {
    auto reason = read_agent_reason();
    if (!reason) co_return std::unexpected(std::move(reason.error()));
  }
  co_return AttachmentTarget{std::move(*vault), std::move(*item)};
}

boost::asio::awaitable<base::Result<std::string>> resolve_item_id(const ItemCommandContext& ctx,
                                                                  const std::string& share_id, ItemSelector selector) {
  if (selector.kind == ItemSelector::Kind::ItemId) co_return std::move(selector.value);
  auto found = co_await find_share_item(ctx.kivo(), share_id, item_title_is(selector.value));
  if (!found) co_return base::fail(std::move(found.error()).context("Error listing items"));
  if (!*found) co_return base::fail(fmt::format("No item found with title: {}", selector.value));
  co_return std::move((*found)->id);
}

boost::asio::awaitable<base::Result<ReferencedItem>> find_referenced_item(const ItemCommandContext& ctx,
                                                                        std::string_view text) {
  auto reference = parse_reference_uri(text);
  if (!reference) co_return base::fail(std::move(reference.error()).context("Invalid item reference"));
  auto finding = find_item(ctx.kivo(), item_query_from_reference(reference->share_id, reference->item_id));
  auto found = co_await std::move(finding);
  if (!found) co_return base::fail(std::move(found.error()).context("Error retrieving item"));
  co_return ReferencedItem{std::move(*found), std::move(*reference)};
}

}  // namespace kivo::cli
