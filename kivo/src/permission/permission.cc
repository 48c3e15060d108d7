/*
 * Decides whether the session may carry out an operation, before the operation is attempted. Each
 * check first loads the user's access data, then turns away token and agent sessions for a fixed
 * set of operations, and then applies the rule for the operation's kind. Vault, item and folder
 * rules look at the type and permission bits of the share; alias, vault creation and group rules
 * look at the organization's settings. Success is an empty result, and a refusal is an error whose
 * text names the reason.
 */
#include "kivo/permission/permission.h"

#include <fmt/format.h>

#include "kivo/account/user_access.h"
#include "kivo/client_access.h"
#include "kivo/permission/organization.h"
#include "kivo/shares/list.h"

namespace kivo {

namespace {

using Kind = PermissionOperation::Kind;

// Operations reserved for full user sessions. A new kind falls into the default and is open to
// tokens and agents, subject to its own rule, until it is listed here.
bool is_restricted_operation(Kind kind) {
  switch (kind) {
    case Kind::CreateVault:
    case Kind::DeleteVault:
    case Kind::ShareTarget:
    case Kind::ListGroups:
    case Kind::AcceptInvite:
    case Kind::RejectInvite:
    case Kind::ListInvites:
      return true;
    default:
      return false;
  }
}

// One common bit is enough; the mask is a list of alternatives, not of requirements. Bits 0b0100
// meet mask 0b0110, while 0b1000 do not.
bool meets(std::uint16_t bits, std::uint16_t mask) { return (bits & mask) != 0; }

boost::asio::awaitable<base::Result<Share>> share_of(const KivoClient& context, std::string share_id) {
  auto share = co_await get_share(context, std::move(share_id));
  if (!share) co_return base::fail(std::move(share.error()).context("Error getting share"));
  co_return std::move(*share);
}

// A vault update or delete goes through the vault's own share.
boost::asio::awaitable<base::Result<void>> vault_share_rule(const KivoClient& context, std::string share_id,
                                                            std::string_view action, std::uint16_t mask) {
  auto share = co_await share_of(context, std::move(share_id));
  if (!share) co_return std::unexpected(std::move(share.error()));
  // The type is tested before the bits, so a folder or item share gets this message whatever
  // permissions it has.
  if (share->target.type != api::TargetType::Vault) {
    co_return base::fail(fmt::format("Cannot {} vault with a non-vault share", action));
  }
  if (!meets(share->permission, mask)) co_return base::fail(fmt::format("Cannot {} vault due to permissions", action));
  co_return base::Result<void>{};
}

// An item update or delete: an item share opens only its own item.
boost::asio::awaitable<base::Result<void>> item_rule(const KivoClient& context, std::string share_id,
                                                     const std::string& item_id, std::string_view action,
                                                     std::uint16_t mask) {
  auto share = co_await share_of(context, std::move(share_id));
  if (!share) co_return std::unexpected(std::move(share.error()));
  // Shares of other types pass on to the bit test. An item share for item A is refused for item B
  // even if its bits would allow the action.
  if (share->target.type == api::TargetType::Item && share->target.target_id != item_id) {
    co_return base::fail(fmt::format("Cannot {} an item with an item share not for that item", action));
  }
  if (!meets(share->permission, mask)) co_return base::fail(fmt::format("Cannot {} item due to permissions", action));
  co_return base::Result<void>{};
}

// Covers new items and new folders alike: the required bits are the same, and `folder` just
// selects the wording of the refusal.
boost::asio::awaitable<base::Result<void>> create_rule(const KivoClient& context, std::string share_id,
                                                       bool folder) {
  auto share = co_await share_of(context, std::move(share_id));
  if (!share) co_return std::unexpected(std::move(share.error()));
  // An item share is refused whatever its bits are.
  if (share->target.type == api::TargetType::Item) {
    co_return base::fail(folder ? "Cannot create a folder with an item share" : "Cannot create an item with an item share");
  }
  if (!meets(share->permission, kCreateMask)) {
    co_return base::fail(folder ? "Cannot create new folder due to permissions"
                                : "Cannot create new item due to permissions");
  }
  co_return base::Result<void>{};
}

// Takes a plain permission bit in `needed`, not one of the masks used by the item and vault rules.
// The admin bit is therefore tested on its own, and a share that has it passes without the needed
// bit.
boost::asio::awaitable<base::Result<void>> folder_rule(const KivoClient& context, std::string share_id,
                                                       std::string_view action, std::uint16_t needed) {
  auto share = co_await share_of(context, std::move(share_id));
  if (!share) co_return std::unexpected(std::move(share.error()));
  if (share->target.type == api::TargetType::Item) {
    co_return base::fail(fmt::format("Cannot {} a folder with an item share", action));
  }
  if ((share->permission & kPermissionAdmin) != 0) co_return base::Result<void>{};
  if ((share->permission & needed) == 0) co_return base::fail(fmt::format("Cannot {} folder due to permissions", action));
  co_return base::Result<void>{};
}

// Without an organization aliases are allowed. Inside one, the single mode that refuses is
// Forbidden.
boost::asio::awaitable<base::Result<void>> alias_rule(const KivoClient& client) {
  auto organization = co_await get_organization(client);
  if (!organization) co_return std::unexpected(std::move(organization.error()));
  if (*organization && (*organization)->settings.alias_create_mode == api::OrganizationAliasCreateMode::Forbidden) {
    co_return base::fail("Your organization does not allow you to create aliases");
  }
  co_return base::Result<void>{};
}

// Without an organization there is no limit. Otherwise the vault mode decides, and `can_update` on
// the organization record lifts the limit in both restricted modes.
boost::asio::awaitable<base::Result<void>> vault_creation_rule(const KivoClient& client) {
  auto organization = co_await get_organization(client);
  if (!organization) co_return std::unexpected(std::move(organization.error()));
  if (!*organization) co_return base::Result<void>{};
  const api::OrganizationInfo& info = **organization;
  switch (info.settings.vault_create_mode) {
    case api::OrganizationVaultCreateMode::AllUsers:
      co_return base::Result<void>{};
    case api::OrganizationVaultCreateMode::OnlyPersonalVault: {
      // Tested before the shares are listed, which spares such members that call.
      if (info.can_update) co_return base::Result<void>{};
      auto shares = co_await list_shares(client);
      if (!shares) co_return std::unexpected(std::move(shares.error()));
      for (const Share& share : *shares) {
        // Owned vaults count, vaults shared by others do not. Someone who is a viewer of three
        // vaults and owns none may still create one; owning a single vault is enough to be
        // refused.
        if (share.target.type == api::TargetType::Vault && share.role.kind == api::ShareRole::Kind::Owner) {
          co_return base::fail("Your organization only allows you to create a personal vault, but you already have one");
        }
      }
      co_return base::Result<void>{};
    }
    case api::OrganizationVaultCreateMode::OnlyAdmins:
      // Leaves the switch for the `can_update` test below, which also handles a mode value that
      // matches no case.
      break;
  }
  if (info.can_update) co_return base::Result<void>{};
  co_return base::fail("Your organization does not allow you to create new vaults");
}

boost::asio::awaitable<base::Result<void>> groups_rule(const KivoClient& client) {
  auto organization = co_await get_organization(client);
  if (!organization) co_return std::unexpected(std::move(organization.error()));
  // Unlike the alias and vault rules, a missing organization means refusal here.
  if (!*organization || !(*organization)->can_update) co_return base::fail("Only organization admins can list groups");
  co_return base::Result<void>{};
}

}  // namespace

// Passes user sessions only. The account type is read from the client, so no request is made.
base::Result<void> ensure_not_restricted_session(const KivoClient& client) {
  switch (client_account_type(client)) {
    case AccountType::User:
      return {};
    case AccountType::PersonalAccessToken:
      return base::fail("Personal access tokens cannot perform this operation");
    case AccountType::AgentSession:
      return base::fail("Agent sessions cannot perform this operation");
  }
  // Reached for a value outside the known account types, which is refused like a token.
  return base::fail("Personal access tokens cannot perform this operation");
}

boost::asio::awaitable<base::Result<void>> check_permission(const KivoClient& client,
                                                            PermissionOperation operation) {
  // Only the success of this call counts here. If the access data cannot be loaded, the operation
  // is refused before any rule is tried.
  auto access = co_await get_user_access(client);
  if (!access) co_return base::fail(std::move(access.error()).context("Error getting user access data"));
  if (is_restricted_operation(operation.kind)) {
    // Comes before the rules, so a restricted session is turned away without a share or
    // organization lookup.
    if (auto allowed = ensure_not_restricted_session(client); !allowed) co_return allowed;
  }
  const KivoClient& context = client;
  switch (operation.kind) {
    case Kind::CreateVault:
      co_return co_await vault_creation_rule(client);
    case Kind::UpdateVault:
      co_return co_await vault_share_rule(context, std::move(operation.share_id), "update", kUpdateMask);
    case Kind::DeleteVault:
      co_return co_await vault_share_rule(context, std::move(operation.share_id), "delete", kDeleteMask);
    case Kind::UpdateItem:
      co_return co_await item_rule(context, std::move(operation.share_id), operation.item_id, "update", kUpdateMask);
    case Kind::DeleteItem:
      co_return co_await item_rule(context, std::move(operation.share_id), operation.item_id, "delete", kDeleteMask);
    case Kind::CreateItem:
    case Kind::CreateIdentity:
    case Kind::CreateCreditCard:
    case Kind::CreateCustomItem:
    case Kind::CreateWifi:
      co_return co_await create_rule(context, std::move(operation.share_id), false);
    // Both rules must pass: first the share must allow creating items, then the organization must
    // allow aliases. A refusal by the share skips the organization lookup.
    case Kind::CreateAlias: {
      auto created = co_await create_rule(context, std::move(operation.share_id), false);
      if (!created) co_return created;
      co_return co_await alias_rule(client);
    }
    case Kind::CreateFolder:
      co_return co_await create_rule(context, std::move(operation.share_id), true);
    case Kind::UpdateFolder:
      co_return co_await folder_rule(context, std::move(operation.share_id), "update", kPermissionUpdate);
    case Kind::DeleteFolder:
      co_return co_await folder_rule(context, std::move(operation.share_id), "delete", kPermissionDelete);
    case Kind::ListGroups:
      co_return co_await groups_rule(client);
    // These kinds have no rule of their own here; the session test above has already decided them.
    case Kind::ShareTarget:
    case Kind::AcceptInvite:
    case Kind::RejectInvite:
    case Kind::ListInvites:
      co_return base::Result<void>{};
  }
  co_return base::Result<void>{};
}

// Applies the share rule for new items alone, without loading the user's access data first as
// check_permission does.
boost::asio::awaitable<base::Result<void>> check_create_item(const KivoClient& client,
                                                             std::string share_id) {
  const KivoClient& context = client;
  co_return co_await create_rule(context, std::move(share_id), false);
}

// Applies the folder rule to the share. `action` is the verb placed in the error text, and
// `needed` is the bit that a share without the admin bit must have.
boost::asio::awaitable<base::Result<void>> check_folder_action(const KivoClient& client,
                                                               std::string share_id, std::string folder_id,
                                                               std::string_view action, std::uint16_t needed) {
  (void)folder_id;
  const KivoClient& context = client;
  co_return co_await folder_rule(context, std::move(share_id), action, needed);
}

}  // namespace kivo
