/*
 * Checks the text of the vault and member lists in both forms, and how role words of the command
 * line become share roles. The tests call the formatting and conversion functions directly, with
 * no client or session, and compare whole strings, so key order, indentation and the final newline
 * count too.
 */
#include <gtest/gtest.h>

#include "commands/common/share_role.h"
#include "commands/vault/command.h"
#include "commands/vault/member.h"

namespace kivo::cli {
namespace {

using Kind = api::ShareRole::Kind;

TEST(VaultCommandOutput, VaultListsInBothForms) {
  struct Case {
    const char* name;
    std::vector<VaultOutput> vaults;
    bool json;
    std::string want;
  };
  const std::vector<VaultOutput> two = {{"Work \"A\"", "v1", "s1"}, {"Home", "v2", "s2"}};
  const Case cases[] = {
      {"human, none", {}, false, ""},
      {"json, none", {}, true, "{\n  \"vaults\": []\n}\n"},
      {"human, quotes kept", two, false, "- [s1]: Work \"A\"\n- [s2]: Home\n"},
      {"json, in order", two, true,
       "{\n  \"vaults\": [\n    {\n      \"name\": \"Work \\\"A\\\"\",\n      \"vault_id\": \"v1\",\n"
       "      \"share_id\": \"s1\"\n    },\n    {\n      \"name\": \"Home\",\n      \"vault_id\": \"v2\",\n"
       "      \"share_id\": \"s2\"\n    }\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_vaults(c.vaults, c.json), c.want);
  }
  // The order of fields changes on the way: the opened vault starts with its vault and share ids,
  // the output with the name. The description and the two numbers are dropped.
  EXPECT_EQ(vault_output_from_opened_vault(OpenedVault{"v", "s", {"N", "d", 1, 2}}), (VaultOutput{"N", "v", "s"}));
}

TEST(VaultCommandOutput, MemberListsInBothForms) {
  const std::vector<api::ShareMember> members = {
      {"m1", "alice@x", "alice", {Kind::Owner, {}, 0}, false, api::TargetType::Vault},
      {"m2", "team@x", "team", {Kind::Custom, "7", 6}, true, api::TargetType::Item},
  };
  // Unlike the vault list, the JSON here is a bare array, so an empty list is "[]" and not an
  // object.
  EXPECT_EQ(format_vault_members({}, false), "");
  EXPECT_EQ(format_vault_members({}, true), "[]\n");
  // The human form spells out a custom permission, 6 being shown as Read and Create, while the
  // JSON form below keeps only the number.
  EXPECT_EQ(format_vault_members(members, false),
            "- alice@x: Owner\n"
            "- team@x: Custom { name: \"7\", permission: Permission { value: 6, flags: [Read, Create] } }\n");
  EXPECT_EQ(format_vault_members(members, true),
            "[\n  {\n    \"member_share_id\": \"m1\",\n    \"email\": \"alice@x\",\n    \"name\": \"alice\",\n"
            "    \"is_group_share\": false,\n    \"role\": \"Owner\",\n    \"target_type\": \"Vault\"\n  },\n"
            "  {\n    \"member_share_id\": \"m2\",\n    \"email\": \"team@x\",\n    \"name\": \"team\",\n"
            "    \"is_group_share\": true,\n    \"role\": {\n      \"Custom\": {\n        \"name\": \"7\",\n"
            "        \"permission\": 6\n      }\n    },\n    \"target_type\": \"Item\"\n  }\n]\n");
}

TEST(VaultCommandOutput, RoleValuesOfTheCommandLine) {
  EXPECT_EQ(share_role_from_arg(ShareRoleArg::Viewer).share_role_id(), "3");
  EXPECT_EQ(share_role_from_arg(ShareRoleArg::Editor).share_role_id(), "2");
  // A built-in role carries no name and permission 0; its id follows from the kind, so Manager
  // gives "1" with the name left empty.
  EXPECT_EQ(share_role_from_arg(ShareRoleArg::Manager), (api::ShareRole{Kind::Manager, {}, 0}));
  EXPECT_EQ(share_role_from_arg(ShareRoleArg::Manager).share_role_id(), "1");
}

}  // namespace
}  // namespace kivo::cli
