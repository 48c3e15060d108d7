/*
 * Runs report_agent_action against scripted answers and in-memory files, then opens what it posted
 * to the monitor endpoint. The fixture seals genuine share content and a token key, so a report
 * passes through the share lookup, the opening of the vault name, the loading of the token key,
 * the sealing of the payload and the post. Failure cases break one of these stages and check
 * whether a request still went out. The last test seals a payload without a client.
 */
#include "kivo/events/agent_report.h"

#include <gtest/gtest.h>

#include <functional>

#include "kivo/crypto/symmetric.h"
#include "kivo/personal_access_token/token_key.h"
#include "kivo/testing/shares/fakes.h"
#include "ostrel/kivo_types/content.h"

namespace kivo {
namespace {

using namespace testing_support;

// 32 bytes is a length the cipher takes; the last test shows a five-byte key being refused. The
// two keys differ, so a payload sealed with the share key by mistake would not open with the token
// key.
const std::string kShareKey(32, 'k');
const std::string kTokenKey(32, 't');

// Builds a vault's JSON the way the service sends it: content encoded, encrypted under the
// VaultContent label, then base64. Its key rotation of 1 has to agree with the key row that
// arrange() stores. Pass another key to get a share whose content does not open.
std::string vault_share(std::string_view id, std::string_view name, const std::string& key = kShareKey) {
  auto content = ostrel::kivo_types::encode_vault_content({std::string(name), "", 0, 0});
  auto blob = encrypt_symmetric(content->span(), bytes(key), EncryptionTagKind::VaultContent);
  return share_json(id, 1, R"("Content":")" + base::base64_encode(*blob) +
                               R"(","ContentKeyRotation":1,"ContentFormatVersion":1)");
}

class AgentReportTest : public ShareTest {
 public:
  // arrange() is kept apart from SetUp so that the failure test can rebuild the client for each of
  // its cases.
  void SetUp() override {
    ShareTest::SetUp();
    arrange();
  }
  // A fresh agent client: vault V ("Work"), item share I, vault B whose
  // content does not open, the token key stored, the monitor accepting.
  void arrange() {
    reset();
    client_.account_type = AccountType::AgentSession;
    client_.token_key = load_pat_key;  // as the program builds its client
    sender_->answers["kivo/v1/share"] = {200, shares_body({vault_share("V", "Work"), share_json("I", 2),
                                                           vault_share("B", "Broken", std::string(32, 'x'))})};
    stored().rows["V"] = {{1, kShareKey}};
    stored().rows["B"] = {{1, kShareKey}};
    // The token key lies in the file sealed under the local key. load_pat_key opens it with this
    // same label, and another label would make the load fail.
    auto sealed = encrypt_symmetric(bytes(kTokenKey), local_key().span(), EncryptionTagKind::PersonalAccessTokenKey);
    features_->files->files["pat_key"] = *sealed;
    sender_->answers["kivo/v1/pat/monitor"] = {200, R"({"Code":1000})"};
  }

  // The spaces around the reason are deliberate: the expected payloads keep them, so trimming
  // would show up as a failure. ItemRead appears as 31 in the posted body.
  AgentActionReport report(std::string share, std::optional<std::string> item_name,
                           std::optional<std::string> object_id) {
    AgentActionReport r;
    r.action = PatMonitorAction::ItemRead;
    if (item_name) r.item_name = base::SecretString(*item_name);
    r.share_id = std::move(share);
    r.reason = base::SecretString("  deploying  ");
    r.object_id = std::move(object_id);
    return r;
  }

  // The share list goes through the same sender, so the log has to be filtered by path before
  // posts are counted.
  std::vector<SentRequest> monitor_posts() {
    std::vector<SentRequest> out;
    for (const auto& r : sender_->sent) {
      if (r.path == "kivo/v1/pat/monitor") out.push_back(r);
    }
    return out;
  }

  // The posted record's payload, opened with the token key.
  ostrel::kivo_types::ActionPayloadRecord opened_payload(const std::string& body) {
    auto request = base::json::from_json<api::PatMonitorCreateApiRequest>(bytes(body));
    EXPECT_TRUE(request);
    EXPECT_EQ(request->records.size(), 1u);
    auto blob = base::base64_decode(request->records.at(0).payload);
    auto plain = decrypt_symmetric(*blob, bytes(kTokenKey), EncryptionTagKind::Payload);
    EXPECT_TRUE(plain);
    auto record = ostrel::kivo_types::decode_action_payload(plain->span());
    EXPECT_TRUE(record);
    return *record;
  }
};

TEST_F(AgentReportTest, PostsOneSealedRecord) {
  struct Case {
    const char* name;
    std::string share;
    std::optional<std::string> item_name, object_id;
    std::string want_record;  // the body without its payload
    ostrel::kivo_types::ActionPayloadRecord want_payload;
  };
  const Case cases[] = {
      {"ItemOfVault", "V", "Login", "item-1", R"({"VaultID":"v-V","ObjectID":"item-1","Action":31)",
       {"  deploying  ", "Work", "Login"}},
      // No item name, no object: the defaults, and ObjectID written as null.
      {"VaultAction", "V", std::nullopt, std::nullopt, R"({"VaultID":"v-V","ObjectID":null,"Action":31)",
       {"  deploying  ", "Work", "Unknown item"}},
      // An item share has no vault name, and no vault content is opened.
      {"ItemShare", "I", "Login", "item-1", R"({"VaultID":"v-I","ObjectID":"item-1","Action":31)",
       {"  deploying  ", "Unknown vault", "Login"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is not rebuilt between these cases, so without this the second case would count
    // two posts.
    sender_->sent.clear();
    auto done = run(report_agent_action(client_, report(c.share, c.item_name, c.object_id)));
    ASSERT_TRUE(done) << chain(done.error());
    auto posts = monitor_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, tavik::Method::Post);
    const std::string body = posts[0].json_body.value_or("");
    // rfind from position 0 is a starts-with test. The comparison stops where the sealed payload
    // begins; that part is opened and compared as a record below.
    EXPECT_EQ(body.rfind(R"({"Records":[)" + c.want_record + R"(,"Payload":")", 0), 0u) << body;
    EXPECT_EQ(opened_payload(body), c.want_payload);
  }
}

// Cases marked as not sent fail before the post, so no record leaves without a readable vault name
// and a token key.
TEST_F(AgentReportTest, Failures) {
  struct Case {
    const char* name;
    std::string share;
    std::function<void(AgentReportTest&)> arrange;
    std::string want;  // the chain, outermost first
    bool sent;
  };
  // For the monitor's answer, a Code in the body is preferred to the status: 422 with Code 2001
  // reads InvalidValue, while 500 with "oops" falls back to the status. A 200 is not enough
  // either, since Code 1001 is still an error.
  const Case cases[] = {
      {"ShareUnknown", "Z", [](AgentReportTest&) {}, "Share with id Z not found", false},
      {"VaultContentDoesNotOpen", "B", [](AgentReportTest&) {},
       "Error opening share content / Error decrypting VaultContent: Error", false},
      {"NoTokenKey", "V", [](AgentReportTest& t) { t.features_->files->files.erase("pat_key"); },
       "Error getting local key / Error loading personal access token key", false},
      {"Refused", "V",
       [](AgentReportTest& t) {
         t.sender_->answers["kivo/v1/pat/monitor"] = {422, R"({"Code":2001,"Error":"bad"})"};
       },
       "Error sending monitor action / Could not perform operation. Reason: InvalidValue", true},
      {"NoCodeInBody", "V",
       [](AgentReportTest& t) { t.sender_->answers["kivo/v1/pat/monitor"] = {500, "oops"}; },
       "Error sending monitor action / Invalid status code: 500", true},
      {"OtherResultCode", "V",
       [](AgentReportTest& t) { t.sender_->answers["kivo/v1/pat/monitor"] = {200, R"({"Code":1001})"}; },
       "Error sending monitor action / Invalid result code: 1001", true},
      {"SendFails", "V",
       [](AgentReportTest& t) { t.sender_->answers.erase("kivo/v1/pat/monitor"); },
       "Error sending monitor action / Error sending action payload request", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds first and breaks afterwards, so the erased key file or the changed answer of one
    // case does not reach the next.
    arrange();
    c.arrange(*this);
    auto done = run(report_agent_action(client_, report(c.share, "x", "item-1")));
    ASSERT_FALSE(done);
    // Compares the beginning of the chain, so deeper causes may follow the expected text.
    EXPECT_EQ(chain(done.error()).rfind(c.want, 0), 0u) << chain(done.error());
    EXPECT_EQ(monitor_posts().size(), c.sent ? 1u : 0u);
  }
}

// The label is part of what decryption checks: the right key with label None is refused. Missing
// names become the default texts inside the sealed record, and a key of the wrong length gives an
// error instead of a blob.
TEST(ActionPayloadSealing, OpensOnlyWithTheTokenKeyUnderThePayloadLabel) {
  auto sealed = seal_action_payload("why", std::nullopt, "Item", base::SecretBytes::from_string(kTokenKey));
  ASSERT_TRUE(sealed);
  auto blob = base::base64_decode(*sealed);
  ASSERT_TRUE(blob);
  EXPECT_FALSE(decrypt_symmetric(*blob, bytes(kTokenKey), EncryptionTagKind::None));
  auto plain = decrypt_symmetric(*blob, bytes(kTokenKey), EncryptionTagKind::Payload);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*ostrel::kivo_types::decode_action_payload(plain->span()),
            (ostrel::kivo_types::ActionPayloadRecord{"why", "Unknown vault", "Item"}));
  auto short_key = seal_action_payload("why", std::nullopt, std::nullopt, base::SecretBytes::from_string("short"));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "Error encrypting action payload");
}

}  // namespace
}  // namespace kivo
