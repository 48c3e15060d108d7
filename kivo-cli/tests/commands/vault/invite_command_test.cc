/*
 * Compares the printed text of pending invites with exact strings, in the human form and in two
 * JSON forms. One set of entries feeds all three formatters, so a case shows the same invites side
 * by side. The group form differs from the plain one in leaving out the token.
 */
#include <gtest/gtest.h>

#include "commands/vault/invite.h"

namespace kivo::cli {
namespace {

PendingInviteEntry entry(std::string token, std::string inviter, std::optional<std::string> vault_name) {
  PendingInviteEntry e;
  e.id = token;
  e.token = token;
  e.inviter_email = std::move(inviter);
  // Without a vault name the preview stays unset, and that alone makes the expected type Item and
  // drops the name: t2 prints as "Type=Item | From bob@x". The 2 and 5 appear in no expected
  // output.
  if (vault_name) e.vault = InviteVaultPreview{VaultContent{*vault_name, "d", 0, 0}, 2, 5};
  return e;
}

TEST(InviteCommandOutput, ListsInBothForms) {
  const std::vector<PendingInviteEntry> two = {entry("t1", "alice@x", "Team \"A\""), entry("t2", "bob@x", std::nullopt)};
  struct Case {
    const char* name;
    std::vector<PendingInviteEntry> entries;
    std::string human;
    std::string json;
    std::string group_json;
  };
  const Case cases[] = {
      {"none", {}, "", "{\n  \"invites\": []\n}\n", "{\n  \"invites\": []\n}\n"},
      {"a vault preview and an invite without one", two,
       "- [t1]: Type=Vault | Vault=Team \"A\" | From alice@x\n- [t2]: Type=Item | From bob@x\n",
       "{\n  \"invites\": [\n    {\n      \"token\": \"t1\",\n      \"invite_type\": \"vault\",\n"
       "      \"inviter\": \"alice@x\",\n      \"name\": \"Team \\\"A\\\"\"\n    },\n    {\n"
       "      \"token\": \"t2\",\n      \"invite_type\": \"item\",\n      \"inviter\": \"bob@x\"\n    }\n  ]\n}\n",
       "{\n  \"invites\": [\n    {\n      \"invite_type\": \"vault\",\n"
       "      \"inviter\": \"alice@x\",\n      \"name\": \"Team \\\"A\\\"\"\n    },\n    {\n"
       "      \"invite_type\": \"item\",\n      \"inviter\": \"bob@x\"\n    }\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string human;
    std::vector<PendingGroupInviteEntry> groups;
    // format_invite_line renders one entry with its own newline, so the human list is the plain
    // concatenation, and no entries give an empty string.
    for (const auto& e : c.entries) {
      human += format_invite_line(e);
      groups.push_back({e, true});
    }
    EXPECT_EQ(human, c.human);
    EXPECT_EQ(format_invite_list_json(c.entries), c.json);
    EXPECT_EQ(format_group_invite_list_json(groups), c.group_json);
  }
}

}  // namespace
}  // namespace kivo::cli
