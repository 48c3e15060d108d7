#include <gtest/gtest.h>

#include "kivo/account/address.h"
#include "kivo/account/keys.h"
#include "kivo/account/org.h"
#include "kivo/account/user_keys.h"
#include "kivo/api/answer.h"
#include "kivo/testing/account/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

constexpr std::string_view kAddresses =
    R"({"Code":1000,"Addresses":[)"
    R"({"ID":"addr-1","Email":"a@example.test","Keys":[{"ID":"ak1","PrivateKey":"P","Token":"token-for:priv:k1",)"
    R"("Signature":"S","Primary":1,"Active":1}]},)"
    R"({"ID":"addr-2","Email":"b@example.test","Keys":[]}]})";
constexpr std::string_view kKeysFile =
    R"([{"id":"k1","private_key":"locked:p1","token":null,"signature":null,"primary":true,"active":true}])";

class AddressTest : public ClientTest {
 protected:
  void with_user_keys() {
    put_sealed(kPassphrasesFile, R"([{"key_id":"k1","passphrase":"cDE="}])");
    put_sealed(kUserKeysFile, kKeysFile);
  }
};

TEST_F(AddressTest, FetchedOnceThenFromTheCache) {
  sender_->answers["addresses"] = {200, std::string(kAddresses)};
  auto first = run(get_addresses(client_));
  ASSERT_TRUE(first.has_value()) << chain(first.error());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].keys[0].token, "token-for:priv:k1");
  auto one = run(get_address(client_, "addr-2"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->email, "b@example.test");
  EXPECT_EQ(sender_->count("addresses"), 1u);

  auto other_case = run(get_address(client_, "ADDR-2"));
  ASSERT_FALSE(other_case.has_value());
  EXPECT_EQ(chain(other_case.error()), "Address not found");
}

TEST_F(AddressTest, Failures) {
  struct Case {
    const char* name;
    std::optional<ScriptedSender::Answer> answer;  // none: the send fails
    std::string error;
  } cases[] = {
      {"404", ScriptedSender::Answer{404, R"({"Code":300008})"}, "Error retrieving addresses / HTTP Status: 404"},
      {"500", ScriptedSender::Answer{500, ""}, "Error retrieving addresses / HTTP Status: 500"},
      {"body", ScriptedSender::Answer{200, R"({"Addresses":3})"},
       "Error retrieving addresses / Error parsing get addresses response / invalid type: integer `3`, expected a "
       "sequence at line 1 column 14"},
      {"not sent", std::nullopt, "Error retrieving addresses / Error requesting addresses / Error sending request / session has been invalidated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.answer) {
      sender_->answers["addresses"] = *c.answer;
    } else {
      sender_->send_failure = base::Error("session has been invalidated");
    }
    auto r = run(get_address(client_, "addr-1"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(chain(r.error()), c.error);
    // Nothing stored: the next call asks again.
    (void)run(get_addresses(client_));
    EXPECT_EQ(sender_->sent.size(), 2u);
  }
}

TEST_F(AddressTest, EmptyListIsCached) {
  sender_->answers["addresses"] = {200, R"({"Addresses":[]})"};
  auto r = run(get_address(client_, "addr-1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(chain(r.error()), "Address not found");
  auto list = run(get_addresses(client_));
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(sender_->count("addresses"), 1u);
}

TEST_F(AddressTest, OpensAddressKeysWithTheUserKeys) {
  with_user_keys();
  sender_->answers["addresses"] = {200, std::string(kAddresses)};
  auto address = run(get_address(client_, "addr-1"));
  ASSERT_TRUE(address.has_value());
  auto keys = run(open_address_keys(client_, address->keys));
  ASSERT_TRUE(keys.has_value()) << chain(keys.error());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at("ak1").private_key.view(), "addr:ak1");

  api::Key foreign{"ak9", "P", std::string("token-for:someone-else"), std::string("S"), false, true};
  auto refused = run(open_address_keys(client_, {foreign}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(chain(refused.error()),
            "Error opening address keys / Error unlocking address key / No user key could unlock address key with "
            "detached signature");
}

TEST_F(AddressTest, NoUserKeysNoUnlocking) {
  auto r = run(open_address_keys(client_, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(chain(r.error()), "Error getting user keys / Error getting key passphrases / Passphrases file not found");
}

// --- Public keys by e-mail ---

class PublicKeysTest : public ClientTest {};

TEST_F(PublicKeysTest, QueryOrderAndPrimaryFirst) {
  sender_->answers["core/v4/keys/all"] = {
      200, R"({"Address":{"Keys":[{"PublicKey":"ARMOR:one","Primary":0},{"PublicKey":"ARMOR:two","Primary":2},)"
           R"({"PublicKey":"ARMOR:three","Primary":1},{"PublicKey":"ARMOR:four","Primary":1}]}})"};
  for (bool internal : {true, false}) {
    auto keys = run(get_public_keys_for_email(client_, "x+y@example.test", internal));
    ASSERT_TRUE(keys.has_value()) << chain(keys.error());
    std::vector<std::string> got;
    for (const auto& k : *keys) got.push_back(text(k));
    EXPECT_EQ(got, (std::vector<std::string>{"three", "one", "two", "four"}));
    const SentRequest& sent = sender_->sent.back();
    using Q = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(sent.query, (Q{{"Email", "x+y@example.test"}, {"InternalOnly", internal ? "1" : "0"}}));
  }
  EXPECT_TRUE(order_primary_key_first({}).empty());
  std::vector<api::PublicAddressKeyResponse> none{{"a", 0}, {"b", 0}};
  EXPECT_EQ(order_primary_key_first(none), none);
}

TEST_F(PublicKeysTest, Answers) {
  struct Case {
    const char* name;
    ScriptedSender::Answer answer;
    std::string error;  // empty: an empty list
  } cases[] = {
      {"no keys for the address", {422, R"({"Code":33102})"}, ""},
      {"empty key list", {200, R"({"Address":{"Keys":[]}})"}, ""},
      {"other 422 code", {422, R"({"Code":2001,"Error":"x"})"}, "Error fetching keys for address"},
      {"422 unreadable", {422, "nope"}, "Error parsing response / expected ident at line 1 column 2"},
      {"500 without a code", {500, "{}"}, "Invalid status code: 500 Internal Server Error"},
      {"locked session", {403, R"({"Code":300008})"}, "Could not perform operation. Reason: SessionLocked"},
      {"other code", {400, R"({"Code":2001})"}, "Could not perform operation. Reason: InvalidValue"},
      {"unreadable body", {200, R"({"Address":{}})"},
       "Error parsing response body: error in response: missing field `Keys` at line 1 column 13"},
      {"bad armor", {200, R"({"Address":{"Keys":[{"PublicKey":"raw","Primary":1}]}})"},
       "Error unarmoring public key / Error unarmoring data: no armor header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_->answers["core/v4/keys/all"] = c.answer;
    auto keys = run(get_public_keys_for_email(client_, "a@example.test", false));
    if (c.error.empty()) {
      ASSERT_TRUE(keys.has_value()) << chain(keys.error());
      EXPECT_TRUE(keys->empty());
    } else {
      ASSERT_FALSE(keys.has_value());
      EXPECT_EQ(chain(keys.error()), c.error);
    }
  }
  sender_->send_failure = no_active_session();
  auto unsent = run(get_public_keys_for_email(client_, "a@example.test", false));
  ASSERT_FALSE(unsent.has_value());
  EXPECT_EQ(chain(unsent.error()), "Error sending get keys request / No active session");
}

// --- The organization key ---

class OrganizationKeyTest : public AddressTest {};

constexpr std::string_view kOrgKey =
    R"({"PrivateKey":"ARMOR:orgkey:s3cret","Token":"orgtoken:s3cret","Signature":"sig:account.key-token.organization",)"
    R"("Passwordless":false})";

TEST_F(OrganizationKeyTest, OpensGroupAddressKeys) {
  with_user_keys();
  sender_->answers["core/v4/organizations/keys"] = {200, std::string(kOrgKey)};
  api::Key group_key{"gk1", "P", std::string("token-for:unlocked-org"), std::string("S"), true, true};
  auto keys = run(open_organization_key(client_, {group_key}));
  ASSERT_TRUE(keys.has_value()) << chain(keys.error());
  EXPECT_EQ(keys->at("gk1").private_key.view(), "addr:gk1");
  // A second call: no request for the record, the token is opened again.
  ASSERT_TRUE(run(open_organization_key(client_, {group_key})).has_value());
  EXPECT_EQ(sender_->count("core/v4/organizations/keys"), 1u);
  EXPECT_EQ(provider().decrypt_calls.load(), 2);
}

TEST_F(OrganizationKeyTest, Failures) {
  struct Case {
    const char* name;
    ScriptedSender::Answer answer;
    bool user_keys;
    std::string error;
  } cases[] = {
      {"parts missing", {200, R"({"PrivateKey":"ARMOR:orgkey:s","Token":"orgtoken:s","Passwordless":false})"}, false,
       "Error opening org key / Cannot open OrganizationKey"},
      {"passwordless without signature", {200, R"({"PrivateKey":"ARMOR:orgkey:s","Token":"orgtoken:s","Passwordless":true})"},
       false,
       "Error opening org key / Error decrypting address_key_token for organization key / Missing token or signature "
       "for Organization Key"},
      {"passwordless without a key", {200, R"({"Passwordless":true})"}, false,
       "Error opening org key / Could not access private key for org key"},
      {"armor", {200, R"({"PrivateKey":"bare","Token":"t","Signature":"s","Passwordless":false})"}, false,
       "Error opening org key / Error unarmoring org key / Error unarmoring data: no armor header"},
      {"no user keys", {200, std::string(kOrgKey)}, false,
       "Error opening org key / Error decrypting address_key_token for organization key / Error getting user keys / "
       "Error getting key passphrases / Passphrases file not found"},
      {"signed under another context",
       {200, R"({"PrivateKey":"ARMOR:orgkey:s","Token":"orgtoken:s","Signature":"sig:other","Passwordless":false})"},
       true,
       "Error opening org key / Error decrypting address_key_token for organization key / Error decrypting token / "
       "Error verifying signature"},
      {"wrong passphrase in the token",
       {200, R"({"PrivateKey":"ARMOR:orgkey:s","Token":"orgtoken:t","Signature":"sig:account.key-token.organization",)"
             R"("Passwordless":false})"},
       true, "Error opening org key / Error opening org private key / Could not import private key / bad passphrase"},
      {"status", {500, "{}"}, false, "Error getting organization key / Invalid status code: 500 Internal Server Error"},
      {"locked", {422, R"({"Code":300008})"}, false,
       "Error getting organization key / Could not perform operation. Reason: SessionLocked"},
      {"body", {200, "[]"}, false,
       "Error getting organization key / Error parsing response body: error in response: invalid length 0, expected struct "
       "OrganizationKey with 4 elements at line 1 column 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.user_keys) with_user_keys();
    sender_->answers["core/v4/organizations/keys"] = c.answer;
    testing::internal::CaptureStderr();
    auto r = run(open_organization_key(client_, {}));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(chain(r.error()), c.error);
    bool locked = c.error.find("SessionLocked") != std::string::npos;
    EXPECT_EQ(err.find("Session is locked. Please unlock your session and try again.\n") != std::string::npos, locked);
    if (c.error.rfind("Error opening org key", 0) == 0 && c.error.find("Cannot open") != std::string::npos) {
      EXPECT_EQ(crypto().unlock_calls.load(), 0);  // refused before any user key is loaded
    }
  }
  sender_->send_failure = no_active_session();
  auto r = run(open_organization_key(client_, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(chain(r.error()), "Error getting organization key / Error fetching organization key / No active session");
}

// --- The common check of failed answers ---

TEST(ApiResponseErrorTest, StatusTextAndLockedNotice) {
  EXPECT_EQ(status_text(404, StatusForm::NumberAndReason), "404 Not Found");
  EXPECT_EQ(status_text(599, StatusForm::NumberAndReason), "599 <unknown status code>");
  EXPECT_EQ(status_text(404, StatusForm::Number), "404");
  testing::internal::CaptureStderr();
  tavik::HttpRes res;
  res.status = 422;
  res.body = bytes(R"({"Code":300008})");
  base::Error locked = api_status_error(res, StatusForm::NumberAndReason);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Session is locked. Please unlock your session and try again.\n");
  EXPECT_EQ(locked.message(), "Could not perform operation. Reason: SessionLocked");
}

}  // namespace
}  // namespace kivo
