/*
 * Pins the exact text and JSON that the token, agent, access-grant and monitor formatters return,
 * along with the argument checks for selecting and creating a token. The formatters are called
 * directly on hand-built records, with no server or session, and their results are compared as
 * whole strings, so a changed space, key order or line end fails a test. Sample values separate
 * cases that are easily confused, such as an expiry of zero and no expiry.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/token/agent.h"
#include "commands/token/personal_access_token.h"
#include "commands/token/shared.h"
#include "kivo/api/ids.h"

namespace kivo::cli {
namespace {

namespace pat = personal_access_token;

// 86 characters plus two padding signs make 88, the base64 length of 64 bytes. The selector test
// relies on this shape: dropping one character, as substr(1) does, must turn the same text from an
// identifier into a plain name.
const std::string kId = std::string(86, 'a') + "==";

pat::PersonalAccessToken token(std::string id, std::string name, std::optional<std::int64_t> expire, bool agent) {
  pat::PersonalAccessToken t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.expire_time = expire;
  t.is_agent = agent;
  return t;
}

TEST(PersonalAccessTokenSelector, IdNameAndIdentifierFormNames) {
  using Kind = PersonalAccessTokenSelector::Kind;
  struct Case {
    std::optional<std::string> id, name;
    std::optional<PersonalAccessTokenSelector> want;
  };
  // An explicit id is taken as given, so the short "x" passes although it lacks the identifier
  // form. A name is inspected: kId passed as a name becomes Kind::Id, while its 87-character tail
  // stays a name. Both arguments together fail with the same message as neither.
  const Case cases[] = {
      {"x", std::nullopt, PersonalAccessTokenSelector{Kind::Id, "x"}},
      {std::nullopt, "ci", PersonalAccessTokenSelector{Kind::Name, "ci"}},
      {std::nullopt, kId, PersonalAccessTokenSelector{Kind::Id, kId}},
      {std::nullopt, kId.substr(1), PersonalAccessTokenSelector{Kind::Name, kId.substr(1)}},
      {"x", "ci", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = personal_access_token_selector_from_args(c.id, c.name);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "Please provide either --pat-id or --pat-name");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *c.want);
  }
  // Length alone does not decide: 88 letters without padding are refused, though kId is just as
  // long.
  EXPECT_FALSE(api::is_valid_id(std::string(88, 'a')));
  EXPECT_TRUE(api::is_valid_id(kId));
}

TEST(PersonalAccessTokenCommand, CreateRequestNameCheck) {
  // U+3000 is the ideographic space, so the blank check has to know Unicode white space, not just
  // ASCII.
  auto blank = new_create_token_request(" \t\u3000", 5);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Empty personal access token name");
  // Surrounding blanks matter for the emptiness check alone; the name goes into the request
  // untrimmed.
  auto spaced = new_create_token_request(" ci ", 5);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->name, " ci ");
  EXPECT_EQ(spaced->expire_time, 5);
  EXPECT_FALSE(spaced->is_agent);
}

TEST(PersonalAccessTokenCommand, TokenAndAgentListings) {
  std::vector<pat::PersonalAccessToken> tokens;
  // Expiry 0 is a real time and prints as 1970-01-01. With nullopt the text form drops the whole
  // expires part, while JSON writes null.
  tokens.push_back(token("t1", "ci", 0, false));
  tokens.push_back(token("t2", "helper", std::nullopt, true));
  std::vector<pat::PersonalAccessToken> agents;
  agents.push_back(token("t2", "helper", std::nullopt, true));
  EXPECT_EQ(format_token_lines({}), "No personal access tokens found\n");
  EXPECT_EQ(format_token_lines(tokens), "- [t1]: ci (expires: 1970-01-01)\n- [t2]: [Agent] helper\n");
  EXPECT_EQ(format_token_list_json({}), "[]\n");
  EXPECT_EQ(format_token_list_json(tokens),
            "[\n  {\n    \"pat_id\": \"t1\",\n    \"name\": \"ci\",\n    \"expire_time\": 0,\n    \"is_agent\": false\n"
            "  },\n  {\n    \"pat_id\": \"t2\",\n    \"name\": \"helper\",\n    \"expire_time\": null,\n"
            "    \"is_agent\": true\n  }\n]\n");
  // Agent listings carry neither the [Agent] mark nor the is_agent key that the general token
  // listing needs to tell the two apart.
  EXPECT_EQ(format_agent_lines({}), "No agents found\n");
  EXPECT_EQ(format_agent_lines(agents), "- [t2]: helper\n");
  EXPECT_EQ(format_agent_list_json(agents),
            "[\n  {\n    \"pat_id\": \"t2\",\n    \"name\": \"helper\",\n    \"expire_time\": null\n  }\n]\n");
  const base::SecretString text("zrt_x::k");
  EXPECT_EQ(format_new_token_json(text, "t1").view(), "{\n  \"env_var\": \"zrt_x::k\",\n  \"pat_id\": \"t1\"\n}\n");
  // An empty instruction is still written as a key with an empty string, not left out.
  EXPECT_EQ(format_agent_token_json(text, "").view(), "{\n  \"token\": \"zrt_x::k\",\n  \"instruction\": \"\"\n}\n");
}

TEST(PersonalAccessTokenCommand, AccessListing) {
  // Role ids 3 and 1 come out as Viewer and Manager. Id 7 has no such name and becomes a Custom
  // object that carries the id as its name and permission 0.
  pat::AccessGrant vault{api::TargetType::Vault, "s1", api::ShareRole::from_share_role_id("3"), std::nullopt, "Team", ""};
  pat::AccessGrant item{api::TargetType::Item, "s2", api::ShareRole::from_share_role_id("7"), 5, "VPN", "i1"};
  pat::AccessGrant folder{api::TargetType::Folder, "s3", api::ShareRole::from_share_role_id("1"), std::nullopt, "Work",
                          "f1"};
  EXPECT_EQ(format_access_lines({}), "No access grants found for this personal access token\n");
  EXPECT_EQ(format_access_lines({vault, folder}),
            "Personal access token access grants:\n\n- [s1] Team | Type=Vault | Role=Viewer\n"
            "- [s3] Work | Type=Folder | Role=Manager\n");
  EXPECT_EQ(format_access_json({}), "[]\n");
  // Unlike the token list, a missing expiry leaves the key out here instead of writing null. The
  // name and id keys follow the grant type, and a vault gets no id key beyond share_id.
  EXPECT_EQ(format_access_json({vault, item, folder}),
            "[\n  {\n    \"type\": \"vault\",\n    \"share_id\": \"s1\",\n    \"role\": \"Viewer\",\n"
            "    \"vault_name\": \"Team\"\n  },\n  {\n    \"type\": \"item\",\n    \"share_id\": \"s2\",\n"
            "    \"role\": {\n      \"Custom\": {\n        \"name\": \"7\",\n        \"permission\": 0\n      }\n    },\n"
            "    \"expire_time\": 5,\n    \"item_title\": \"VPN\",\n    \"item_id\": \"i1\"\n  },\n  {\n"
            "    \"type\": \"folder\",\n    \"share_id\": \"s3\",\n    \"role\": \"Manager\",\n"
            "    \"folder_name\": \"Work\",\n    \"folder_id\": \"f1\"\n  }\n]\n");
}

TEST(AgentMonitorOutput, LinesAndJson) {
  // The text lines show a time without naming a zone, so the zone is fixed to UTC first; tzset
  // makes the C library take up the new value. The setting stays in force for the rest of the
  // process.
  setenv("TZ", "UTC0", 1);
  tzset();
  pat::PatMonitorRecord read;
  read.action = api::PatMonitorAction::ItemRead;
  read.record_id = "r1";
  read.vault_id = "v1";
  read.object_id = "o1";
  read.payload = pat::PatMonitorPayload{"audit", "Team", "VPN"};
  read.action_time = 1740830400;
  pat::PatMonitorRecord bare;
  bare.action = api::PatMonitorAction::Unknown;
  bare.record_id = "r2";
  bare.vault_id = "v1";
  // Copied while bare has no payload, so sealed shares record id r2 and the unset time, which
  // prints as the epoch.
  pat::PatMonitorRecord sealed = bare;
  sealed.payload = pat::PatMonitorPayload{"Unable to decrypt", std::nullopt, std::nullopt};
  sealed.action = api::PatMonitorAction::VaultUpdate;
  EXPECT_EQ(format_monitor_lines({}), "No monitor records found\n");
  // A missing payload and a payload without names give the same placeholders. The reason part
  // brings its own leading space after the one that closes the item part, so lines with a reason
  // have two spaces there and the bare line ends in one.
  EXPECT_EQ(format_monitor_lines({read, bare, sealed}),
            "2025-03-01 12:00:00 action=ItemRead vault=\"Team\" item=\"VPN\"  reason=\"audit\"\n"
            "1970-01-01 00:00:00 action=Unknown vault=\"unknown vault\" item=\"-\" \n"
            "1970-01-01 00:00:00 action=VaultUpdate vault=\"unknown vault\" item=\"-\"  reason=\"Unable to decrypt\"\n");
  EXPECT_EQ(format_monitor_json({}), "[]\n");
  // JSON marks an absent object or payload with null instead of a placeholder, and its times carry
  // a Z: 1740830400 becomes 2025-03-01T12:00:00Z.
  EXPECT_EQ(format_monitor_json({read, bare}),
            "[\n  {\n    \"record_id\": \"r1\",\n    \"vault_id\": \"v1\",\n    \"object_id\": \"o1\",\n"
            "    \"action\": \"ItemRead\",\n    \"payload\": {\n      \"reason\": \"audit\",\n"
            "      \"vault_name\": \"Team\",\n      \"item_name\": \"VPN\"\n    },\n"
            "    \"action_time\": \"2025-03-01T12:00:00Z\"\n  },\n  {\n    \"record_id\": \"r2\",\n"
            "    \"vault_id\": \"v1\",\n    \"object_id\": null,\n    \"action\": \"Unknown\",\n    \"payload\": null,\n"
            "    \"action_time\": \"1970-01-01T00:00:00Z\"\n  }\n]\n");
}

}  // namespace
}  // namespace kivo::cli
