#include "commands/common/item_target.h"

#include <fmt/format.h>

#include "kivo/item/lookup.h"
#include "kivo/vaults/list.h"

namespace kivo::cli {

namespace {

constexpr std::string_view kUriWithOptionsMessage =
    "When using URI, do not provide share-id, vault-name, item-id, or item-title";

base::Result<ItemTarget> reference_or_options(std::optional<std::string> share_id,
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

}  // namespace

base::Result<ChosenOption> require_exactly_one_option(std::optional<std::string> first,
                                                      std::optional<std::string> second,
                                                      std::string_view first_name, std::string_view second_name) {
  if (first && second) return base::fail(fmt::format("Please provide either {} or {}, not both", first_name, second_name));
  if (first) return ChosenOption{ChosenOption::Which::First, std::move(*first)};
  if (second) return ChosenOption{ChosenOption::Which::Second, std::move(*second)};
  return base::fail(fmt::format("Please provide either {} or {}", first_name, second_name));
}

base::Result<ItemSelector> item_selector_from_args(std::optional<std::string> item_id,
                                                   std::optional<std::string> item_title) {
  auto chosen = require_exactly_one_option(std::move(item_id), std::move(item_title), "--item-id", "--item-title");
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (chosen->which == ChosenOption::Which::First) return ItemSelector::item_id(std::move(chosen->value));
  return ItemSelector::item_title(std::move(chosen->value));
}

base::Result<VaultSelector> vault_selector_from_options(std::optional<std::string> share_id,
                                                        std::optional<std::string> vault_name) {
  auto chosen = require_exactly_one_option(std::move(share_id), std::move(vault_name), "--share-id", "--vault-name");
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (chosen->which == ChosenOption::Which::First) return VaultSelector::share_id(std::move(chosen->value));
  return VaultSelector::vault_name(std::move(chosen->value));
}

base::Result<VaultSelector> vault_selector_from_args(std::optional<std::string> share_id,
                                                     std::optional<std::string> vault_name) {
  if (share_id.has_value() == vault_name.has_value()) return base::fail("Please provide either share-id or vault name");
  if (share_id) return VaultSelector::share_id(std::move(*share_id));
  return VaultSelector::vault_name(std::move(*vault_name));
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

base::Result<ItemTarget> view_target_from_args(std::optional<std::string> share_id,
                                               std::optional<std::string> vault_name,
                                               std::optional<std::string> item_id,
                                               std::optional<std::string> item_title,
                                               std::optional<std::string> field,
                                               std::optional<std::string> reference) {
  return reference_or_options(std::move(share_id), std::move(vault_name), std::move(item_id), std::move(item_title),
                              std::move(field), std::move(reference));
}

base::Result<ItemTarget> totp_target_from_args(std::optional<std::string> share_id,
                                               std::optional<std::string> vault_name,
                                               std::optional<std::string> item_id,
                                               std::optional<std::string> item_title,
                                               std::optional<std::string> field,
                                               std::optional<std::string> reference) {
  return reference_or_options(std::move(share_id), std::move(vault_name), std::move(item_id), std::move(item_title),
                              std::move(field), std::move(reference));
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

boost::asio::awaitable<base::Result<void>> substitute_default_vault(const ItemCommandContext& ctx,
                                                                   std::optional<std::string>& share_id,
                                                                   const std::optional<std::string>& vault_name) {
  if (share_id || vault_name) co_return base::Result<void>{};
  auto stored = co_await stored_default_vault(ctx);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  share_id = std::move(*stored);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<std::string>> share_id_from_vault_name(const ItemCommandContext& ctx,
                                                                          VaultSelector selector) {
  if (selector.kind == VaultSelector::Kind::ShareId) co_return std::move(selector.value);
  auto vault = co_await find_vault_by_name(ctx.kivo(), selector.value);
  if (!vault) {
    co_return base::fail(fmt::format("Error finding vault [{}]: {}", selector.value, vault.error().message()));
  }
  co_return std::move(vault->share_id);
}

boost::asio::awaitable<base::Result<VaultSelector>> attachment_vault_selector(const ItemCommandContext& ctx,
                                                                             std::optional<std::string> share_id,
                                                                             std::optional<std::string> vault_name) {
  if (share_id || vault_name) co_return vault_selector_from_options(std::move(share_id), std::move(vault_name));
  auto stored = co_await require_default_vault(ctx);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return VaultSelector::share_id(std::move(*stored));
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
