/*
 * Checks the rule for an agent's stated reason and the monitor record that carries it. The table
 * test hands values straight to check_agent_reason_value, while the fixture tests set the real
 * environment variable and run whole actions against canned answers. In those tests items_ is the
 * shared state: arrange() fills its answers, the action under test adds to its sent list, and the
 * helpers read the posted record back out of that list. An answer that a test wants changed has to
 * be replaced before the action runs.
 */
#include "commands/common/agent_reason.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "item_command_fakes.h"
#include "kivo/api/item.h"
#include "kivo/personal_access_token/token_key.h"
#include "ostrel/kivo_types/content.h"

namespace kivo::cli {
namespace {

using namespace cli::testing_support;

// Also the expected text for a value that is not valid UTF-8, so such a value is reported exactly
// like an unset one.
const std::string kMissing =
    "Agent sessions must set the OSTREL_KIVO_AGENT_REASON environment variable before running commands.\n"
    "Example: OSTREL_KIVO_AGENT_REASON=\"Retrieving database credentials for deployment\" kivo-cli item view "
    "--share-id {YourShareId} --item-id {YourItemId}";
const std::string kEmpty =
    "OSTREL_KIVO_AGENT_REASON is set but empty. Provide a non-empty reason describing why this item operation is "
    "being performed.";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AgentReason, ChecksTheValue) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string want_error;  // empty: accepted and returned unchanged
  };
  // The limit counts characters and includes 300 itself, so 900 bytes of three-byte characters
  // pass. Spaces are counted too: 299 letters and two spaces make 301 and are refused. White space
  // matters otherwise just when nothing else is there, and the wide space U+3000 counts as white
  // space as well.
  const std::vector<Case> cases = {
      {"Unset", std::nullopt, kMissing},
      {"NotUtf8", std::string("why\xFF"), kMissing},
      {"Empty", "", kEmpty},
      {"OnlySpaces", "   ", kEmpty},
      {"OnlyUnicodeWhiteSpace", "\u3000\u00A0\t", kEmpty},
      {"SpacesAroundTextKept", "  deploy  ", ""},
      {"Exactly300", repeat("a", 300), ""},
      {"Exactly300ThreeByteChars", repeat("\u3042", 300), ""},
      {"Exactly300TwoByteChars", repeat("\u00E9", 300), ""},
      {"Over300", repeat("a", 301),
       "OSTREL_KIVO_AGENT_REASON is too long (301 characters). Keep it under 300 characters."},
      {"SpacesCount", repeat("a", 299) + "  ",
       "OSTREL_KIVO_AGENT_REASON is too long (301 characters). Keep it under 300 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.value ? check_agent_reason_value(*c.value) : check_agent_reason_value(std::nullopt);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // An accepted reason keeps its outer spaces. Reading *c.value is allowed here because the
      // cases without a wanted error each have a value.
      EXPECT_EQ(got->view(), *c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_EQ(got.error().cause(), nullptr);
    }
  }
}

// Sets or clears the variable for one test, and restores it afterwards.
class ReasonVariable {
 public:
  // The text is copied into saved_ at once, since the pointer from getenv may stop being valid
  // when the environment is changed later.
  ReasonVariable() {
    if (const char* v = std::getenv(kAgentReasonVariable)) saved_ = v;
  }
  // A variable that was set to an empty string is put back as empty, while one that was unset is
  // removed again. The last argument 1 makes setenv replace whatever the test left behind.
  ~ReasonVariable() {
    if (saved_) {
      setenv(kAgentReasonVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kAgentReasonVariable);
    }
  }
  // Null means clear the variable; setenv itself must not be given a null value.
  void set(const char* v) { v ? setenv(kAgentReasonVariable, v, 1) : unsetenv(kAgentReasonVariable); }

 private:
  // Holds nothing if the variable was unset at construction, which is a different state from
  // holding "".
  std::optional<std::string> saved_;
};

// Vault share s1 ("Work", content under the rotation-0 key) holding item
// i1 ("Login item"), in a client of the given session kind.
class AgentActionTest : public ItemSharesTest {
 public:
  void SetUp() override { arrange(AccountType::AgentSession); }
  // May run more than once in a test: SetUp has already called it when a test asks for another
  // session kind, so a runtime left from the earlier call is shut down first. The account type,
  // the key loader and the answers are filled in after set_up_shares.
  void arrange(AccountType type) {
    install_item_command_test_logger();
    if (rt_) rt_->shutdown();
    set_up_shares({1, 1, 2}, true);
    client_.account_type = type;
    client_.token_key = load_pat_key;  // as the program builds its client
    auto content = ostrel::kivo_types::encode_vault_content({"Work", "", 0, 0});
    auto blob = encrypt_symmetric(content->span(), bytes(key32('a')), EncryptionTagKind::VaultContent);
    items_->answers["kivo/v1/share"] = {
        200, shares_body({share_json("s1", 1, R"("Content":")" + base::base64_encode(*blob) +
                                                   R"(","ContentKeyRotation":0,"ContentFormatVersion":1)"),
                          share_json("s3", 2)})};
    api::GetItemResponse one;
    // The item is sealed under key 'b' while the vault content above uses key 'a', so reading the
    // title depends on picking the right one of the share's keys.
    one.item = sealed_revision("i1", 1, key32('b'), note_data("Login item"));
    items_->answers["kivo/v1/share/s1/item/i1"] = {200, base::json::to_json(one)};
    // Stores the token key 't' sealed under the local key, as the file "pat_key".
    // posted_item_name() opens the payload with the same 't', so the two places must agree.
    auto sealed = encrypt_symmetric(bytes(key32('t')), local_key().span(), EncryptionTagKind::PersonalAccessTokenKey);
    features_->files->files["pat_key"] = *sealed;
    // Code 1000 is the accepted result; the last test swaps in 1001 to get a refusal.
    items_->answers["kivo/v1/pat/monitor"] = {200, R"({"Code":1000})"};
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : items_->sent) out.push_back(r.path);
    return out;
  }
  // The item name inside the one posted record.
  std::string posted_item_name() {
    // Takes the first monitor request and its first record, then undoes the layers in turn: JSON,
    // base64, decryption with key 't', payload decoding. After two posts in one test it still
    // reports the first.
    for (const auto& r : items_->sent) {
      if (r.path != "kivo/v1/pat/monitor") continue;
      auto request = base::json::from_json<api::PatMonitorCreateApiRequest>(bytes(*r.json_body));
      auto blob = base::base64_decode(request->records.at(0).payload);
      auto plain = decrypt_symmetric(*blob, bytes(key32('t')), EncryptionTagKind::Payload);
      return ostrel::kivo_types::decode_action_payload(plain->span())->item_name;
    }
    return "<none posted>";
  }
  // Gives the raw JSON, so a test can check member order and a literal null. With nothing posted
  // it returns "", in which no expected text is found.
  std::string posted_body() {
    for (const auto& r : items_->sent) {
      if (r.path == "kivo/v1/pat/monitor") return *r.json_body;
    }
    return "";
  }
  // As a member it is destroyed with the fixture, so the variable is restored even when an ASSERT
  // leaves the test early.
  ReasonVariable reason_;
};

// The variable is cleared on purpose: in an agent session that alone would fail with kMissing, so
// success here shows that the reason is not required. The empty sent list rules out both an item
// fetch and a report.
TEST_F(AgentActionTest, OutsideAgentSessionsNothingIsReadOrSent) {
  for (AccountType type : {AccountType::User, AccountType::PersonalAccessToken}) {
    arrange(type);
    reason_.set(nullptr);
    EXPECT_TRUE(run(record_agent_item_action(client_, PatMonitorAction::ItemUpdate, "s1", "i1")));
    EXPECT_TRUE(run(record_agent_action(client_, PatMonitorAction::ItemRead, "s1", "i1", "x")));
    EXPECT_TRUE(check_agent_reason(client_));
    EXPECT_TRUE(items_->sent.empty());
  }
}

// The item action would fetch a title before reporting, so an empty sent list also shows that the
// reason is checked ahead of that fetch.
TEST_F(AgentActionTest, ReasonErrorsStopBeforeAnyRequest) {
  reason_.set(nullptr);
  auto item = run(record_agent_item_action(client_, PatMonitorAction::ItemUpdate, "s1", "i1"));
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message(), kMissing);
  reason_.set(" ");
  auto read = run(record_agent_action(client_, PatMonitorAction::ItemRead, "s1", "i1", "x"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), kEmpty);
  EXPECT_EQ(check_agent_reason(client_).error().message(), kEmpty);
  EXPECT_TRUE(items_->sent.empty());
}

// The call passes no name, so "Login item" can reach the record only by fetching and decrypting
// i1.
TEST_F(AgentActionTest, ItemActionFetchesTheTitle) {
  reason_.set("deploying");
  auto done = run(record_agent_item_action(client_, PatMonitorAction::ItemUpdate, "s1", "i1"));
  ASSERT_TRUE(done) << chain(done.error());
  EXPECT_EQ(posted_item_name(), "Login item");
  EXPECT_NE(posted_body().find(R"("ObjectID":"i1","Action":21,)"), std::string::npos) << posted_body();
}

TEST_F(AgentActionTest, ItemActionWithoutTitleWhenTheFetchFails) {
  reason_.set("deploying");
  // Without this answer the item fetch fails, but the share answers stay in place. The action must
  // still be reported, under a placeholder name, with the failure going to the log.
  items_->answers.erase("kivo/v1/share/s1/item/i1");
  auto [done, log] = logged(record_agent_item_action(client_, PatMonitorAction::ItemTrash, "s1", "i1"));
  ASSERT_TRUE(done) << chain(done.error());
  EXPECT_EQ(posted_item_name(), "Unknown item");
  EXPECT_NE(log.find("Could not fetch item name for monitor action: Error fetching item"), std::string::npos) << log;
}

TEST_F(AgentActionTest, VaultActionFetchesNoItem) {
  reason_.set("deploying");
  // A vault action has no item id, which must appear in the record as an explicit null and not as
  // a missing member.
  auto done = run(record_agent_item_action(client_, PatMonitorAction::VaultUpdate, "s1", std::nullopt));
  ASSERT_TRUE(done) << chain(done.error());
  for (const auto& p : paths()) EXPECT_EQ(p.find("/item"), std::string::npos) << p;
  EXPECT_NE(posted_body().find(R"("ObjectID":null,"Action":2,)"), std::string::npos) << posted_body();
}

TEST_F(AgentActionTest, ReadActionUsesTheCallersNameAndReportErrorsComeBack) {
  reason_.set("deploying");
  ASSERT_TRUE(run(record_agent_action(client_, PatMonitorAction::ItemRead, "s1", "i1", "Given")));
  EXPECT_EQ(posted_item_name(), "Given");
  const auto sent = paths();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "kivo/v1/share/s1/item/i1"), 0);
  // The HTTP status stays 200, so the refusal has to be recognised from the code in the body.
  items_->answers["kivo/v1/pat/monitor"] = {200, R"({"Code":1001})"};
  auto refused = run(record_agent_action(client_, PatMonitorAction::ItemRead, "s1", "i1", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(chain(refused.error()), "Error sending monitor action / Invalid result code: 1001");
}

}  // namespace
}  // namespace kivo::cli
