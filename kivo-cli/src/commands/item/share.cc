// `item share` and `item member list|update|remove`: one item of a vault
// given to a person or a group by an invite sent through the vault's share,
// and the members of that item, each known by the member's own share.
#include "kivo/invites/share.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "commands/common/item_target.h"
#include "commands/common/share_role.h"
#include "commands/item/command.h"
#include "commands/item/output.h"
#include "kivo/invites/groups.h"
#include "kivo/vaults/members.h"

namespace kivo::cli {

// Builds the whole text before anything is printed. In the text form no members means an empty
// string, while the JSON form still has its array and line feed.
std::string format_item_members(const std::vector<api::ShareMember>& members, bool json) {
  if (json) return share_members_json(members) + "\n";
  std::string out;
  for (const api::ShareMember& m : members) {
    out += base::format_shown("- {}: {}\n", m.email, share_role_debug(m.role));
  }
  return out;
}

// Exactly one kind of target leaves member_target_from_args, and a bad choice ends the command
// before any request. An email address is invited directly; a group has to be looked up first.
boost::asio::awaitable<base::Result<void>> run_item_share(const ItemCommandContext& ctx, ItemCommand::Share args) {
  auto target = member_target_from_args(std::move(args.email), std::move(args.group_id), std::move(args.group_name));
  if (!target) co_return std::unexpected(std::move(target.error()));
  const api::ShareRole role = share_role_from_arg(args.role);
  if (target->kind == MemberTarget::Kind::Email) {
    auto shared = co_await share_item(ctx.kivo(), std::move(args.share_id), std::move(args.item_id),
                                      std::move(target->value), role);
    if (!shared) co_return base::fail(std::move(shared.error()).context("Error sharing item"));
    // The email path writes no confirmation of its own, unlike the group path below.
    co_return base::Result<void>{};
  }
  // Email has been handled above, so a target that is not a group id can only be a group name
  // here.
  GroupSelector selector{
      target->kind == MemberTarget::Kind::GroupId ? GroupSelector::Kind::Id : GroupSelector::Kind::Name,
      std::move(target->value)};
  // The lookup runs even when the id is given, because share_item_with_group takes the group that
  // was found and the confirmation prints its name.
  auto group = co_await find_group(ctx.kivo(), std::move(selector));
  if (!group) co_return base::fail(std::move(group.error()).context("Error finding group"));
  auto shared =
      co_await share_item_with_group(ctx.kivo(), std::move(args.share_id), std::move(args.item_id), *group, role);
  if (!shared) co_return base::fail(std::move(shared.error()).context("Error sharing item with group"));
  // Shows the name from the lookup, so a user who passed an id can see which group was meant.
  co_return base::write_stdout(base::format_shown("Item shared with group {}\n", group->name));
}

// Fetches the members first and formats them afterwards, so a failed request prints no partial
// list.
boost::asio::awaitable<base::Result<void>> run_item_member_list(const ItemCommandContext& ctx,
                                                                ItemMemberCommand::List args) {
  auto members = co_await list_item_members(ctx.kivo(), std::move(args.share_id), std::move(args.item_id));
  if (!members) co_return base::fail(std::move(members.error()).context("Error retrieving item members"));
  co_return base::write_stdout(format_item_members(*members, args.output == OutputFormat::Json));
}

// Needs two share ids: share_id for the item's share and member_share_id for the member whose role
// changes. Both may be plain strings, so take care not to swap them.
boost::asio::awaitable<base::Result<void>> run_item_member_update(const ItemCommandContext& ctx,
                                                                  ItemMemberCommand::Update args) {
  api::ShareRole role = share_role_from_arg(args.role);
  auto changed = co_await update_share_member_role(ctx.kivo(), std::move(args.share_id),
                                                   std::move(args.member_share_id), std::move(role));
  if (!changed) co_return base::fail(std::move(changed.error()).context("Error updating item member"));
  // Reached only once the service call has succeeded; the text does not depend on the output of
  // the call.
  co_return base::write_stdout("Successfully updated member role\n");
}

// The member is picked by share id, as for the role change, not by email address.
boost::asio::awaitable<base::Result<void>> run_item_member_remove(const ItemCommandContext& ctx,
                                                                  ItemMemberCommand::Remove args) {
  auto removed = co_await remove_share_member(ctx.kivo(), std::move(args.share_id), std::move(args.member_share_id));
  if (!removed) co_return base::fail(std::move(removed.error()).context("Error removing item member"));
  co_return base::write_stdout("Successfully removed member from item\n");
}

}  // namespace kivo::cli
