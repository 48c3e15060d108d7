// The token operations against a scripted service: paging, skipped keys,
// request bodies, answer checks, the refusal of restricted sessions, and
// the monitor reader's payloads, pages and order.
#include "kivo/personal_access_token/tokens.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/personal_access_token/access.h"
#include "kivo/personal_access_token/monitor.h"
#include "kivo/testing/account/fakes.h"
#include "ostrel/kivo_types/content.h"
#include "token_fixture.h"

namespace kivo::personal_access_token {
namespace {

// One text for all the operations, so the callers see the same refusal whichever one they tried.
constexpr std::string_view kRefusal =
    "Cannot manage or act on personal access tokens while logged in with a personal access token or agent session";

// Answers by path and, when present, the `Since` cursor ("path?since").
class PagedSender : public ScriptedSender {
 public:
  // A first request has no cursor and is looked up by its bare path, while a later one is looked
  // up as, for example, "path?p2". This lets a test script several pages of one endpoint and shows
  // which cursor the code really sent.
  std::string route(const SentRequest& r) const override {
    for (const auto& [k, v] : r.query) {
      if (k == "Since") return r.path + "?" + v;
    }
    return r.path;
  }
};

// `flags` is pasted in as raw JSON and must bring its own leading comma, as in ,"Flags":null. An
// empty string leaves the field out. The values are not escaped, so they have to be free of
// quotes.
std::string token_json(std::string_view id, std::string_view name, std::string_view sealed, std::string_view flags) {
  return fmt::format(R"({{"PersonalAccessTokenID":"{}","Name":"{}","PersonalAccessTokenKey":"{}","ExpireTime":null,)"
                     R"("CreateTime":1,"ModifyTime":2{}}})",
                     id, name, sealed, flags);
}

// `last` is raw JSON too: a cursor is passed with its quotes, and null without them. Total is a
// fixed 9 that matches none of the scripted pages, so a listing that counted up to it would go
// wrong.
std::string page_json(const std::vector<std::string>& tokens, std::string_view last) {
  std::string list;
  for (const auto& t : tokens) list += (list.empty() ? "" : ",") + t;
  return fmt::format(R"({{"Code":1000,"PersonalAccessTokens":{{"PersonalAccessTokens":[{}],"Total":9,"LastToken":{}}}}})",
                     list, last);
}

// Adds a sender that can answer page by page and a token key with known bytes to the real user
// keys of the base fixture.
class TokenOperations : public TokenKeyTest {
 public:
  void SetUp() override {
    TokenKeyTest::SetUp();
    paged_ = std::make_shared<PagedSender>();
    // From here on requests go through paged_, so the tests look at paged_->sent and not at the
    // base fixture's sender_->sent.
    client_.api_client = ApiClient(paged_);
    key_ = base::SecretBytes(32);
    // A fixed key lets the tests work out the expected token text and seal monitor payloads that
    // the client must be able to open.
    for (auto& b : key_.mutable_span()) b = 7;
  }
  // One page holding the token "t1" whose key opens, as the listing needs.
  void script_one_token(bool agent = true) {
    // The null cursor ends the listing after one request, which the tests that count requests
    // depend on.
    paged_->answers[kListPath] = {
        200, page_json({token_json("t1", "helper", sealed_by(key_, *user_, *user_),
                                   agent ? R"(,"Flags":{"KivoAgent":true})" : "")},
                       "null")};
  }
  static constexpr const char* kListPath = "account/v4/personal-access-token";
  std::shared_ptr<PagedSender> paged_;
  base::SecretBytes key_;
};

TEST_F(TokenOperations, ListingFollowsCursorsSkipsUnopenedKeysAndStopsAtAnEmptyCursor) {
  const std::string mine = sealed_by(key_, *user_, *user_);
  // Sealed to the second account, so the user's key cannot open it. The token "t2" that carries it
  // must be left out without failing the whole listing.
  const std::string foreign = sealed_by(key_, *other_, *other_);
  paged_->answers[kListPath] = {200, page_json({token_json("t1", "ci", mine, ""),
                                                token_json("t2", "lost", foreign, R"(,"Flags":null)")},
                                               R"("p2")")};
  // A page without tokens but with a cursor is not the end: the listing must go on to "p3".
  paged_->answers[std::string(kListPath) + "?p2"] = {200, page_json({}, R"("p3")")};
  paged_->answers[std::string(kListPath) + "?p3"] = {
      200, page_json({token_json("t3", "helper", mine, R"(,"Flags":{"KivoAgent":true})")}, R"("")")};
  auto tokens = run(list_personal_access_tokens(client_));
  ASSERT_TRUE(tokens) << chain(tokens.error());
  // Three tokens were served and two remain, in the order of the pages.
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0].id, "t1");
  EXPECT_FALSE((*tokens)[0].is_agent);
  EXPECT_FALSE((*tokens)[0].expire_time);
  EXPECT_EQ((*tokens)[0].key->view(), key_.view());
  EXPECT_EQ((*tokens)[1].id, "t3");
  EXPECT_TRUE((*tokens)[1].is_agent);
  ASSERT_EQ(paged_->sent.size(), 3u);
  using Q = std::vector<std::pair<std::string, std::string>>;
  // The first request leaves `Since` out altogether instead of sending it empty.
  EXPECT_EQ(paged_->sent[0].query, (Q{{"PageSize", "100"}, {"Product", "kivo"}}));
  EXPECT_EQ(paged_->sent[2].query, (Q{{"PageSize", "100"}, {"Product", "kivo"}, {"Since", "p3"}}));
}

TEST_F(TokenOperations, CreateSendsTheSealedKeyAndTheAgentFlagOnlyForAgents) {
  // The service's echoed key "k" is not a sealed key at all, so the returned text can only be
  // right if it is built from the key generated by the client.
  paged_->answers[kListPath] = {
      200, R"({"Code":1000,"PersonalAccessToken":{"PersonalAccessTokenID":"n1","Name":" ci ","PersonalAccessTokenKey":"k",)"
           R"("ExpireTime":5,"CreateTime":1,"ModifyTime":1,"Token":"zrt_abc"}})"};
  for (bool agent : {false, true}) {
    SCOPED_TRACE(agent);
    // Cleared so that sent[0] is this round's request.
    paged_->sent.clear();
    auto created = run(create_personal_access_token(client_, CreateTokenRequest{" ci ", 5, agent}));
    ASSERT_TRUE(created) << chain(created.error());
    ASSERT_EQ(paged_->sent.size(), 1u);
    const std::string body = *paged_->sent[0].json_body;
    auto parsed = base::json::from_json<api::CreatePersonalAccessTokenRequest>(body);
    ASSERT_TRUE(parsed);
    // The spaces around the name are sent as given, without trimming.
    EXPECT_EQ(parsed->name, " ci ");
    EXPECT_EQ(parsed->expire_time, 5);
    // For an ordinary token the field is absent, not sent as false.
    EXPECT_EQ(body.find("\"Flags\"") != std::string::npos, agent);
    if (agent) {
      EXPECT_NE(body.find(R"("Flags":{"KivoAgent":true})"), std::string::npos);
    }
    // Opens the key taken from the request body and rebuilds the text with it. A match proves that
    // the key given to the user is the one that was sealed for the service.
    auto opened = run(open_token_key(client_, parsed->personal_access_token_key));
    ASSERT_TRUE(opened) << chain(opened.error());
    EXPECT_EQ(created->personal_access_token.view(), token_text("zrt_abc", *opened).view());
    EXPECT_EQ(created->id, "n1");
  }
}

TEST_F(TokenOperations, RenewLooksTheKeyUpFirstAndKeepsIt) {
  script_one_token();
  auto missing = run(renew_personal_access_token(client_, "t9", 10));
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()), "Failed to get personal access token key / Personal access token not found: t9");
  // The one request is the listing. An unknown id stops the renewal before anything is changed on
  // the service.
  ASSERT_EQ(paged_->sent.size(), 1u);
  paged_->answers["account/v4/personal-access-token/t1"] = {200, R"({"Code":1000,"PersonalAccessToken":{"Token":"zrt_new"}})"};
  auto renewed = run(renew_personal_access_token(client_, "t1", 10));
  ASSERT_TRUE(renewed) << chain(renewed.error());
  // The new token is joined to the key found by the lookup, so the part after "::" stays the same
  // for the user.
  EXPECT_EQ(renewed->personal_access_token.view(), token_text("zrt_new", key_).view());
  // The body holds the new expiry and nothing else; the key is not sent again.
  EXPECT_EQ(*paged_->sent.back().json_body, R"({"ExpireTime":10})");
}

TEST_F(TokenOperations, AnswerChecksOfCodeOnlyOperations) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string want;
  };
  // Three kinds of failure: a successful status with a result code other than 1000, a failed
  // status whose body is not JSON, and a failed status whose JSON code is turned into a named
  // reason, here 2501 into NotExists.
  const Case cases[] = {
      {200, R"({"Code":1001})", "Invalid result code: 1001"},
      {500, "oops", "Invalid status code: 500 Internal Server Error"},
      {422, R"({"Code":2501,"Error":"gone"})", "Could not perform operation. Reason: NotExists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    paged_->answers["account/v4/personal-access-token/t1"] = {c.status, c.body};
    // Deleting a token and revoking its access get the same answers and must report them in the
    // same words.
    paged_->answers["kivo/v1/personal-access-token/t1/access/s1"] = {c.status, c.body};
    auto deleted = run(delete_personal_access_token(client_, "t1"));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), c.want);
    auto revoked = run(revoke_personal_access_token_access(client_, "t1", "s1"));
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().message(), c.want);
  }
  paged_->answers["account/v4/personal-access-token/t1"] = {200, R"({"Code":1000})"};
  EXPECT_TRUE(run(delete_personal_access_token(client_, "t1")));
}

TEST_F(TokenOperations, RestrictedSessionsSendNothing) {
  for (AccountType type : {AccountType::PersonalAccessToken, AccountType::AgentSession}) {
    // The session type is switched on the existing client. Its user keys are still cached, so a
    // missing key cannot be what stops the calls.
    client_.account_type = type;
    paged_->sent.clear();
    // The ids and values are arbitrary, since the refusal must come before they matter. An
    // operation added to the module belongs in this list.
    const std::vector<base::Error> errors = {
        run(list_personal_access_tokens(client_)).error(),
        run(create_personal_access_token(client_, CreateTokenRequest{"x", 1, false})).error(),
        run(renew_personal_access_token(client_, "t1", 1)).error(),
        run(delete_personal_access_token(client_, "t1")).error(),
        run(find_personal_access_token(client_, "t1")).error(),
        run(grant_personal_access_token_access(client_, "t1", "s1", std::nullopt, api::ShareRole{})).error(),
        run(revoke_personal_access_token_access(client_, "t1", "s1")).error(),
        run(list_personal_access_token_grants(client_, "t1")).error(),
    };
    for (const base::Error& e : errors) EXPECT_EQ(e.message(), kRefusal);
    // Checked after all the calls, so a single request from one of them fails the round.
    EXPECT_TRUE(paged_->sent.empty());
  }
}

TEST_F(TokenOperations, AccessListingStopsOnShortPagesAndNamesNoUnknownTargets) {
  // Target type 4 is not one the client can resolve. Fetching passes it through, and the failure
  // comes later, when the grants are resolved.
  const std::string grant = R"({"ShareID":"g","ParentShareID":"p","TargetType":4,"ShareRoleID":"3"})";
  std::string full;
  for (int i = 0; i < 100; ++i) full += (i ? "," : "") + grant;
  paged_->answers["kivo/v1/personal-access-token/t1/access"] = {200, R"({"Shares":[)" + full + R"(],"LastToken":"n"})"};
  // This page still offers the cursor "m", but holds 1 grant where a full page holds 100, and that
  // ends the paging. The total is 100 + 1 = 101 grants in two requests.
  paged_->answers["kivo/v1/personal-access-token/t1/access?n"] = {200, R"({"Shares":[)" + grant + R"(],"LastToken":"m"})"};
  auto fetched = run(fetch_personal_access_token_access(client_, "t1"));
  ASSERT_TRUE(fetched) << chain(fetched.error());
  EXPECT_EQ(fetched->size(), 101u);
  EXPECT_EQ(paged_->sent.size(), 2u);
  // One target that cannot be resolved fails the whole listing. The grant is not skipped, unlike a
  // token whose key does not open.
  auto listed = run(list_personal_access_token_grants(client_, "t1"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(chain(listed.error()),
            "Error resolving personal access token access / Invalid target type / Invalid target type: 4");
}

// Builds a payload the way the reader expects to undo it: the record is encoded, encrypted under
// the payload tag and then put in base64. Another tag or order would fail before the content is
// looked at.
std::string sealed_payload(const ostrel::kivo_types::ActionPayloadRecord& record, const base::SecretBytes& key) {
  auto plain = ostrel::kivo_types::encode_action_payload(record);
  auto blob = encrypt_symmetric(plain->span(), key.span(), EncryptionTagKind::Payload);
  return base::base64_encode(*blob);
}

TEST_F(TokenOperations, MonitorPayloads) {
  // As long as key_, so the refusal is about the key's content and not its size.
  base::SecretBytes other(32);
  struct Case {
    std::string what;
    std::string payload;
    std::optional<PatMonitorPayload> want;
    std::string error;
  };
  // The rows follow the reader's steps: base64, decryption, then decoding of the record. Empty
  // plaintext decrypts well and fails only in the last step. An empty name becomes absent, while
  // an empty reason stays an empty string.
  const Case cases[] = {
      {"all fields", sealed_payload({"why", "Team", "VPN"}, key_), PatMonitorPayload{"why", "Team", "VPN"}, ""},
      {"empty names are absent", sealed_payload({"", "", "VPN"}, key_), PatMonitorPayload{"", std::nullopt, "VPN"}, ""},
      {"another key", sealed_payload({"why", "Team", "VPN"}, other), std::nullopt, "Error decrypting monitor payload: "},
      {"no content", base::base64_encode(*encrypt_symmetric(std::span<const std::uint8_t>(), key_.span(),
                                                            EncryptionTagKind::Payload)),
       std::nullopt, "Error deserializing monitor payload / Error deserializing action payload"},
      {"not base64", "%%", std::nullopt, "Error base64-decoding monitor payload / Error decoding base64 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decrypt_monitor_payload(c.payload, key_.span());
    if (c.want) {
      ASSERT_TRUE(got) << chain(got.error());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // Compares just the beginning, because the text after "Error decrypting monitor payload: "
      // comes from the cipher layer and is not fixed here.
      EXPECT_EQ(chain(got.error()).substr(0, c.error.size()), c.error);
    }
  }
}

TEST_F(TokenOperations, MonitorPagesUpToTheLimitAndReversesTheRecords) {
  // The reader finds the token's key through the listing, so that has to be scripted as well as
  // the monitor pages.
  script_one_token();
  // Builds one page of consecutive records. The first has action 2 and a sealed payload, the rest
  // have action 25 and no payload. The second has a time outside the accepted range, and the
  // others have 100 plus their number.
  auto page = [&](int from, int count, std::string_view next) {
    std::string records;
    for (int i = from; i < from + count; ++i) {
      records += fmt::format(R"({}{{"PatMonitorRecordID":"r{}","Action":{},"VaultID":"v","ObjectID":null,)"
                             R"("Payload":{},"ActionTime":{}}})",
                             i == from ? "" : ",", i, i == from ? 2 : 25, i == from ? "\"" + sealed_payload({"r", "V", ""}, key_) + "\"" : "null",
                             i == from + 1 ? 253402207201 : 100 + i);
    }
    return fmt::format(R"({{"Actions":{{"Records":[{}],"NextSince":{}}}}})", records, next);
  };
  paged_->answers["kivo/v1/pat/monitor/t1"] = {200, page(0, 100, R"("a")")};
  paged_->answers["kivo/v1/pat/monitor/t1?a"] = {200, page(100, 100, R"("b")")};
  // The last page still has a cursor, "c", for which no answer is scripted. The reader has to stop
  // because it has its 250 records, not because the pages run out.
  paged_->answers["kivo/v1/pat/monitor/t1?b"] = {200, page(200, 50, R"("c")")};
  auto records = run(list_pat_monitor_records(client_, "t1", 250));
  ASSERT_TRUE(records) << chain(records.error());
  ASSERT_EQ(records->size(), 250u);
  // The service delivers r0 to r249 and the result is reversed, so record rN sits at index 249 -
  // N. That puts r1 at index 248.
  EXPECT_EQ(records->front().record_id, "r249");
  EXPECT_EQ(records->back().record_id, "r0");
  EXPECT_EQ(records->back().action, api::PatMonitorAction::VaultUpdate);
  EXPECT_EQ(records->back().payload, (PatMonitorPayload{"r", "V", std::nullopt}));
  // A time that cannot be represented becomes 0, and an action number without a name becomes
  // Unknown. Neither drops the record or fails the listing.
  EXPECT_EQ((*records)[248].action_time, 0);  // r1: out of range
  EXPECT_EQ((*records)[248].action, api::PatMonitorAction::Unknown);
  std::vector<std::string> sizes;
  for (const SentRequest& r : paged_->sent) {
    // The key lookup went through the same sender and has a PageSize of its own, which must not be
    // counted.
    if (r.path != "kivo/v1/pat/monitor/t1") continue;
    for (const auto& [k, v] : r.query) {
      if (k == "PageSize") sizes.push_back(v);
    }
  }
  // The last request asks for just what is still wanted: 250 - 200 = 50.
  EXPECT_EQ(sizes, (std::vector<std::string>{"100", "100", "50"}));

  paged_->sent.clear();
  // With a limit of 0 no monitor page is requested, but the token is still looked up first.
  auto none = run(list_pat_monitor_records(client_, "t1", 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(paged_->sent.size(), 1u);  // the key lookup's listing only
}

}  // namespace
}  // namespace kivo::personal_access_token
