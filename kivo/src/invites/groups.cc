#include "kivo/invites/groups.h"

#include "kivo/account/keys.h"
#include "kivo/permission/permission.h"
#include "kivo/shares/groups.h"

namespace kivo {

base::Result<api::GroupListEntry> select_group(std::vector<api::GroupListEntry> groups, const GroupSelector& selector) {
  const bool by_id = selector.kind == GroupSelector::Kind::Id;
  std::vector<api::GroupListEntry> kept;
  for (auto& g : groups) {
    if ((by_id ? g.id : g.name) == selector.text) kept.push_back(std::move(g));
  }
  if (kept.size() == 1) return std::move(kept.front());
  if (kept.empty()) return base::fail((by_id ? "Could not find group with id " : "Could not find group with name ") + selector.text);
  std::string candidates;
  for (const auto& g : kept) candidates += (candidates.empty() ? "" : ", ") + g.id;
  return base::fail("More than one group matches, use the group id instead. Candidates: " + candidates);
}

boost::asio::awaitable<base::Result<api::GroupListEntry>> find_group(const KivoClient& client, GroupSelector selector) {
  if (auto allowed = ensure_not_restricted_session(client); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto groups = co_await fetch_groups(client);
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  std::vector<api::GroupListEntry> entries;
  for (const auto& g : *groups) entries.push_back(api::group_list_entry(g));
  co_return select_group(std::move(entries), selector);
}

boost::asio::awaitable<base::Result<std::string>> get_group_invite_target(const KivoClient& client,
                                                                         GroupSelector selector) {
  auto group = co_await find_group(client, std::move(selector));
  if (!group) co_return base::fail(std::move(group.error()).context("Error finding group"));
  if (!group->email) co_return base::fail("Group has no address and cannot be shared with");
  auto keys = co_await get_public_keys_for_email(client, *group->email, false);
  if (!keys) co_return base::fail(std::move(keys.error()).context("Error fetching keys for group address"));
  if (keys->empty()) co_return base::fail("Group address has no keys and cannot be shared with");
  co_return std::move(*group->email);
}

}  // namespace kivo
