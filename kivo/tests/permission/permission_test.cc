#include "kivo/permission/permission.h"

#include <gtest/gtest.h>

#include <functional>

#include "kivo/permission/organization.h"
#include "kivo/testing/shares/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;
using Kind = PermissionOperation::Kind;

// A share record with its own role; the service's permission bits follow the
// role as the service sends them.
std::string share_with_role(std::string_view id, int target_type, std::string_view role, bool owner) {
  return R"({"ShareID":")" + std::string(id) + R"(","AddressID":"a1","VaultID":"v-)" + std::string(id) +
         R"(","TargetType":)" + std::to_string(target_type) + R"(,"TargetID":"t-)" + std::string(id) +
         R"(","Owner":)" + (owner ? "true" : "false") + R"(,"Permission":0,"ShareRoleID":")" + std::string(role) +
         R"(","CreateTime":1})";
}

std::string user_access_body(std::string_view plan) {
  return R"({"Code":1000,"Access":{"Plan":{"Type":")" + std::string(plan) +
         R"(","InternalName":"p","DisplayName":"P","ManageSubscription":false,"SubscriptionRenewal":false,)"
         R"("HideUpgrade":false,"ManageAlias":false,"StorageAllowed":false,"StorageMaxFileSize":0,"StorageUsed":0,)"
         R"("StorageQuota":0},"Monitor":{"OstrelAddress":false,"Aliases":false},"PendingInvites":0,)"
         R"("WaitingNewUserInvites":0,"UserData":{"DefaultShareID":null,"AliasSyncEnabled":false,"PendingAliasToSync":0}}})";
}

std::string organization_body(bool can_update, int vault_mode, int alias_mode) {
  return std::string(R"({"Code":1000,"Organization":{"CanUpdate":)") + (can_update ? "true" : "false") +
         R"(,"Settings":{"ShareMode":0,"ShareAcceptMode":0,"ItemShareMode":0,"PublicLinkMode":0,)"
         R"("ForceLockSeconds":0,"ExportMode":0,"VaultCreateMode":)" +
         std::to_string(vault_mode) + R"(,"AliasCreateMode":)" + std::to_string(alias_mode) + "}}}";
}

api::OrganizationInfo organization(bool can_update, api::OrganizationVaultCreateMode mode) {
  api::OrganizationInfo info;
  info.can_update = can_update;
  info.settings.vault_create_mode = mode;
  return info;
}

class PermissionTest : public ShareTest {
 public:
  // Shares: E an editor's vault, W a viewer's vault, O an owned vault, I an
  // editor's item share (item "t-I"), F a viewer's folder share.
  void serve(std::string_view plan = "free", bool owned_vault = true) {
    std::vector<std::string> shares = {share_with_role("E", 1, "2", false), share_with_role("W", 1, "3", false),
                                       share_with_role("I", 2, "2", false), share_with_role("F", 3, "3", false)};
    if (owned_vault) shares.push_back(share_with_role("O", 1, "1", true));
    sender_->answers["kivo/v1/share"] = {200, shares_body(shares)};
    sender_->answers["kivo/v1/user/access"] = {200, user_access_body(plan)};
  }
  MemoryOrganizationStorage& stored_organization() { return *features_->storage->organization; }
  std::string check(PermissionOperation operation) {
    auto allowed = run(check_permission(client_, std::move(operation)));
    return allowed ? "" : chain(allowed.error());
  }
};

TEST_F(PermissionTest, RulesOfEachOperation) {
  struct Case {
    const char* name;
    PermissionOperation operation;
    std::string error;  // empty: allowed
  };
  const Case cases[] = {
      {"vault creation without organization", PermissionOperation::of(Kind::CreateVault), ""},
      {"vault update, editor", PermissionOperation::on_share(Kind::UpdateVault, "E"), ""},
      {"vault update through an item share", PermissionOperation::on_share(Kind::UpdateVault, "I"),
       "Cannot update vault with a non-vault share"},
      {"vault delete through a folder share", PermissionOperation::on_share(Kind::DeleteVault, "F"),
       "Cannot delete vault with a non-vault share"},
      {"vault delete, viewer", PermissionOperation::on_share(Kind::DeleteVault, "W"),
       "Cannot delete vault due to permissions"},
      {"vault delete, owner", PermissionOperation::on_share(Kind::DeleteVault, "O"), ""},
      {"item update through its own item share", PermissionOperation::on_item(Kind::UpdateItem, "I", "t-I"), ""},
      {"item update through another item's share", PermissionOperation::on_item(Kind::UpdateItem, "I", "t-X"),
       "Cannot update an item with an item share not for that item"},
      {"item delete through another item's share", PermissionOperation::on_item(Kind::DeleteItem, "I", "t-X"),
       "Cannot delete an item with an item share not for that item"},
      {"item update, viewer", PermissionOperation::on_item(Kind::UpdateItem, "W", "any"),
       "Cannot update item due to permissions"},
      {"item delete, viewer of a folder", PermissionOperation::on_item(Kind::DeleteItem, "F", "any"),
       "Cannot delete item due to permissions"},
      {"item delete, editor", PermissionOperation::on_item(Kind::DeleteItem, "E", "any"), ""},
      {"item creation through an item share", PermissionOperation::on_share(Kind::CreateItem, "I"),
       "Cannot create an item with an item share"},
      {"Wi-Fi creation, viewer", PermissionOperation::on_share(Kind::CreateWifi, "W"),
       "Cannot create new item due to permissions"},
      {"identity creation, editor", PermissionOperation::on_share(Kind::CreateIdentity, "E"), ""},
      {"credit card creation, owner", PermissionOperation::on_share(Kind::CreateCreditCard, "O"), ""},
      {"custom item creation, viewer", PermissionOperation::on_share(Kind::CreateCustomItem, "F"),
       "Cannot create new item due to permissions"},
      {"alias creation without organization", PermissionOperation::on_share(Kind::CreateAlias, "E"), ""},
      {"alias creation through an item share", PermissionOperation::on_share(Kind::CreateAlias, "I"),
       "Cannot create an item with an item share"},
      {"folder creation through an item share", PermissionOperation::on_share(Kind::CreateFolder, "I"),
       "Cannot create a folder with an item share"},
      {"folder creation, viewer", PermissionOperation::on_share(Kind::CreateFolder, "W"),
       "Cannot create new folder due to permissions"},
      {"folder update, viewer", PermissionOperation::on_folder(Kind::UpdateFolder, "W", "f"),
       "Cannot update folder due to permissions"},
      {"folder delete through an item share", PermissionOperation::on_folder(Kind::DeleteFolder, "I", "f"),
       "Cannot delete a folder with an item share"},
      {"folder delete, owner", PermissionOperation::on_folder(Kind::DeleteFolder, "O", "f"), ""},
      {"folder update, editor", PermissionOperation::on_folder(Kind::UpdateFolder, "E", "f"), ""},
      {"group listing without organization", PermissionOperation::of(Kind::ListGroups),
       "Only organization admins can list groups"},
      {"sharing", PermissionOperation::of(Kind::ShareTarget), ""},
      {"invite actions", PermissionOperation::of(Kind::AcceptInvite), ""},
      {"unknown share", PermissionOperation::on_share(Kind::UpdateVault, "nope"),
       "Error getting share / Share with id nope not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    serve();
    EXPECT_EQ(check(c.operation), c.error);
    // Only the business plan ever asks for the organization.
    EXPECT_EQ(sender_->count("kivo/v1/organization"), 0u);
  }
}

TEST_F(PermissionTest, RestrictedSessions) {
  struct Case {
    const char* name;
    AccountType type;
    PermissionOperation operation;
    std::string error;
  };
  const std::string token = "Personal access tokens cannot perform this operation";
  const std::string agent = "Agent sessions cannot perform this operation";
  const Case cases[] = {
      {"token creates a vault", AccountType::PersonalAccessToken, PermissionOperation::of(Kind::CreateVault), token},
      {"agent creates a vault", AccountType::AgentSession, PermissionOperation::of(Kind::CreateVault), agent},
      {"token deletes a vault", AccountType::PersonalAccessToken, PermissionOperation::on_share(Kind::DeleteVault, "O"),
       token},
      {"agent shares", AccountType::AgentSession, PermissionOperation::of(Kind::ShareTarget), agent},
      {"token lists groups", AccountType::PersonalAccessToken, PermissionOperation::of(Kind::ListGroups), token},
      {"agent rejects an invite", AccountType::AgentSession, PermissionOperation::of(Kind::RejectInvite), agent},
      {"token lists invites", AccountType::PersonalAccessToken, PermissionOperation::of(Kind::ListInvites), token},
      // Writes through a share are open to tokens and agents; the role decides.
      {"token updates an item as editor", AccountType::PersonalAccessToken,
       PermissionOperation::on_item(Kind::UpdateItem, "E", "any"), ""},
      {"agent creates a folder as viewer", AccountType::AgentSession,
       PermissionOperation::on_share(Kind::CreateFolder, "W"), "Cannot create new folder due to permissions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    serve();
    client_.account_type = c.type;
    EXPECT_EQ(check(c.operation), c.error);
  }
}

TEST_F(PermissionTest, OrganizationRules) {
  struct Case {
    const char* name;
    std::function<void(PermissionTest&)> setup;
    PermissionOperation operation;
    std::string error;
    std::size_t organization_requests;
  };
  auto fetched = [](bool admin, int vault_mode, int alias_mode, bool owned = true) {
    return [=](PermissionTest& t) {
      t.serve("business", owned);
      t.sender_->answers["kivo/v1/organization"] = {200, organization_body(admin, vault_mode, alias_mode)};
    };
  };
  const std::string no_new = "Your organization does not allow you to create new vaults";
  const std::string personal_only = "Your organization only allows you to create a personal vault, but you already have one";
  const Case cases[] = {
      {"everyone creates vaults", fetched(false, 0, 0), PermissionOperation::of(Kind::CreateVault), "", 1},
      {"only administrators, member", fetched(false, 1, 0), PermissionOperation::of(Kind::CreateVault), no_new, 1},
      {"only administrators, administrator", fetched(true, 1, 0), PermissionOperation::of(Kind::CreateVault), "", 1},
      {"personal vault only, member who owns one", fetched(false, 2, 0), PermissionOperation::of(Kind::CreateVault),
       personal_only, 1},
      {"personal vault only, member who owns none", fetched(false, 2, 0, false),
       PermissionOperation::of(Kind::CreateVault), "", 1},
      {"personal vault only, administrator who owns one", fetched(true, 2, 0),
       PermissionOperation::of(Kind::CreateVault), "", 1},
      {"aliases forbidden, administrators too", fetched(true, 0, 1), PermissionOperation::on_share(Kind::CreateAlias, "E"),
       "Your organization does not allow you to create aliases", 1},
      {"aliases allowed", fetched(false, 0, 0), PermissionOperation::on_share(Kind::CreateAlias, "E"), "", 1},
      {"groups, member", fetched(false, 0, 0), PermissionOperation::of(Kind::ListGroups),
       "Only organization admins can list groups", 1},
      {"groups, administrator", fetched(true, 0, 0), PermissionOperation::of(Kind::ListGroups), "", 1},
      {"stored record, no request",
       [](PermissionTest& t) {
         t.serve("business");
         t.stored_organization().policy = organization(false, api::OrganizationVaultCreateMode::OnlyAdmins);
       },
       PermissionOperation::of(Kind::CreateVault), no_new, 0},
      {"stored record of a free plan still counts",
       [](PermissionTest& t) {
         t.serve("free");
         t.stored_organization().policy = organization(false, api::OrganizationVaultCreateMode::OnlyAdmins);
       },
       PermissionOperation::of(Kind::CreateVault), no_new, 0},
      {"unreadable stored record, no fetch",
       [](PermissionTest& t) {
         t.serve("business");
         t.stored_organization().fail_get = "Error reading organization policy";
       },
       PermissionOperation::of(Kind::CreateVault), "Error reading organization policy", 0},
      {"organization refused by the service",
       [](PermissionTest& t) {
         t.serve("business");
         t.sender_->answers["kivo/v1/organization"] = {403, R"({"Code":2026})"};
       },
       PermissionOperation::of(Kind::ListGroups), "Could not perform operation. Reason: PermissionDenied", 1},
      {"fetched record not stored",
       [fetched](PermissionTest& t) {
         fetched(true, 0, 0)(t);
         t.stored_organization().fail_store = "Error storing organization policy";
       },
       PermissionOperation::of(Kind::CreateVault), "Error storing organization policy", 1},
      {"user access refused",
       [](PermissionTest& t) {
         t.serve();
         t.sender_->answers["kivo/v1/user/access"] = {500, "{}"};
       },
       PermissionOperation::on_share(Kind::UpdateVault, "E"),
       "Error getting user access data / Invalid status code: 500 Internal Server Error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup(*this);
    EXPECT_EQ(check(c.operation), c.error);
    EXPECT_EQ(sender_->count("kivo/v1/organization"), c.organization_requests);
  }
}

TEST_F(PermissionTest, FetchedOrganizationIsStoredAndServedAfterwards) {
  serve("business");
  sender_->answers["kivo/v1/organization"] = {200, organization_body(true, 2, 1)};
  auto first = run(get_organization(client_));
  ASSERT_TRUE(first) << chain(first.error());
  ASSERT_TRUE(*first);
  EXPECT_TRUE((*first)->can_update);
  EXPECT_EQ((*first)->settings.alias_create_mode, api::OrganizationAliasCreateMode::Forbidden);
  EXPECT_EQ(stored_organization().stores, 1);
  auto second = run(get_organization(client_));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(sender_->count("kivo/v1/organization"), 1u);

  sender_->answers["kivo/v1/organization"] = {200, R"({"Code":1000,"Organization":null})"};
  auto unreadable = run(fetch_organization(client_));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("Error parsing response body: ", 0), 0u) << unreadable.error().message();
}

TEST_F(PermissionTest, HelpersOnTheirOwn) {
  serve();
  auto item = run(check_create_item(client_, "I"));
  ASSERT_FALSE(item);
  EXPECT_EQ(chain(item.error()), "Cannot create an item with an item share");
  EXPECT_TRUE(run(check_create_item(client_, "E")));
  auto folder = run(check_folder_action(client_, "F", "f", "delete", kPermissionDelete));
  ASSERT_FALSE(folder);
  EXPECT_EQ(chain(folder.error()), "Cannot delete folder due to permissions");
  // The check itself sends no user-access request.
  EXPECT_EQ(sender_->count("kivo/v1/user/access"), 0u);
}

}  // namespace
}  // namespace kivo
