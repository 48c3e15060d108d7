// Renaming, deleting and transferring vaults, and their members.
#include <gtest/gtest.h>

#include <tuple>

#include "kivo/crypto/symmetric.h"
#include "kivo/shares/list.h"
#include "kivo/testing/shares/fakes.h"
#include "kivo/vaults/delete.h"
#include "kivo/vaults/list.h"
#include "kivo/vaults/members.h"
#include "kivo/vaults/transfer.h"
#include "kivo/vaults/update.h"
#include "ostrel/kivo_types/content.h"

namespace kivo {
namespace {

using namespace testing_support;

const std::string kKey1(32, '1');
const std::string kKey2(32, '2');

std::string user_access_body() {
  return R"({"Code":1000,"Access":{"Plan":{"Type":"free","InternalName":"p","DisplayName":"P","ManageSubscription":false,)"
         R"("SubscriptionRenewal":false,"HideUpgrade":false,"ManageAlias":false,"StorageAllowed":false,)"
         R"("StorageMaxFileSize":0,"StorageUsed":0,"StorageQuota":0},"Monitor":{"OstrelAddress":false,"Aliases":false},)"
         R"("PendingInvites":0,"WaitingNewUserInvites":0,"UserData":{"DefaultShareID":null,"AliasSyncEnabled":false,)"
         R"("PendingAliasToSync":0}}})";
}

// "Old" with a description, display 3/5, and a field 9 this client does not know.
std::string stored_content() {
  auto known = ostrel::kivo_types::encode_vault_content({"Old", "desc", 3, 5});
  return std::string(known->view()) + "\x48\x07";
}

std::string sealed(const std::string& plain, const std::string& key) {
  return base::base64_encode(*encrypt_symmetric(bytes(plain), bytes(key), EncryptionTagKind::VaultContent));
}

std::string role_share(std::string_view id, std::string_view role, bool owner, int target_type = 1,
                       std::string_view extra = "") {
  std::string s = share_json(id, target_type, extra);
  auto replace = [&](std::string_view from, std::string_view to) { s.replace(s.find(from), from.size(), to); };
  replace(R"("Owner":true)", owner ? R"("Owner":true)" : R"("Owner":false)");
  replace(R"("ShareRoleID":"1")", std::string(R"("ShareRoleID":")") + std::string(role) + "\"");
  return s;
}

std::string member_json(std::string_view id, int target_type = 1, std::string_view role = "2") {
  return R"({"ShareID":")" + std::string(id) + R"(","UserName":"n","UserEmail":")" + std::string(id) +
         R"(@x","Owner":false,"TargetType":)" + std::to_string(target_type) + R"(,"Permission":0,"ShareRoleID":")" +
         std::string(role) + R"(","IsGroupShare":false})";
}

std::string members_page(int from, int count, std::optional<std::string> last_token) {
  std::string s = R"({"Code":1000,"Shares":[)";
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + member_json("m" + std::to_string(from + i));
  s += "]";
  if (last_token) s += R"(,"LastToken":")" + *last_token + "\"";
  return s + "}";
}

class VaultChangesTest : public ShareTest {
 public:
  void serve_shares(const std::vector<std::string>& shares) {
    sender_->answers["kivo/v1/share"] = {200, shares_body(shares)};
    sender_->answers["kivo/v1/user/access"] = {200, user_access_body()};
  }
  // An owned vault S whose content is sealed under rotation 1 of keys 1 and 2.
  void serve_owned_vault() {
    const std::string content = R"("Content":")" + sealed(stored_content(), kKey1) +
                                R"(","ContentKeyRotation":1,"ContentFormatVersion":1)";
    serve_shares({role_share("S", "1", true, 1, content), role_share("V", "3", false), role_share("M", "1", false),
                  role_share("I", "2", false, 2)});
    stored().rows["S"] = {{1, kKey1}, {2, kKey2}};
    sender_->answers["kivo/v1/share/S/key?Page=0"] = {200, keys_page({{1, "x"}, {2, "y"}})};
  }
  const SentRequest* last(tavik::Method method, std::string_view path) {
    for (auto it = sender_->sent.rbegin(); it != sender_->sent.rend(); ++it) {
      if (it->method == method && it->path == path) return &*it;
    }
    return nullptr;
  }
  bool caches_dropped() { return !run(cached_shares(client_)); }
};

TEST_F(VaultChangesTest, RenameSealsUnderTheNewestKeyAndKeepsUnknownFields) {
  serve_owned_vault();
  sender_->answers["kivo/v1/vault/S"] = {200, "not json"};
  ASSERT_TRUE(run(list_shares(client_)));
  auto renamed = run(update_vault(client_, "S", " New "));
  ASSERT_TRUE(renamed) << chain(renamed.error());
  EXPECT_TRUE(caches_dropped());
  const SentRequest* put = last(tavik::Method::Put, "kivo/v1/vault/S");
  ASSERT_TRUE(put && put->json_body);
  auto body = base::json::from_json<api::UpdateVaultRequest>(*put->json_body);
  ASSERT_TRUE(body);
  EXPECT_TRUE(put->json_body->starts_with(R"({"Content":")")) << *put->json_body;
  EXPECT_TRUE(put->json_body->ends_with(R"(","ContentFormatVersion":1,"KeyRotation":2})")) << *put->json_body;
  auto plain = decrypt_symmetric(*base::base64_decode(body->content), bytes(kKey2), EncryptionTagKind::VaultContent);
  ASSERT_TRUE(plain);
  auto decoded = ostrel::kivo_types::decode_vault_content(plain->span());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (ostrel::kivo_types::VaultContentRecord{" New ", "desc", 3, 5}));
  const std::string text(plain->view());
  EXPECT_EQ(text.substr(text.size() - 2), "\x48\x07");
}

TEST_F(VaultChangesTest, RenameRefusals) {
  struct Case {
    const char* name;
    std::string share;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"viewer", "V", 200, "Cannot update vault due to permissions"},
      {"item share", "I", 200, "Cannot update vault with a non-vault share"},
      {"unknown share", "X", 200, "Error getting share / Share with id X not found"},
      {"refused by the service", "S", 403, "Failed to create Vault request: 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    serve_owned_vault();
    sender_->answers["kivo/v1/vault/S"] = {static_cast<std::uint16_t>(c.status), R"({"Code":2026,"Error":"no"})"};
    ASSERT_TRUE(run(list_shares(client_)));
    auto renamed = run(update_vault(client_, c.share, "New"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(chain(renamed.error()), c.error);
    EXPECT_FALSE(caches_dropped());
    if (c.status == 200) {
      EXPECT_EQ(last(tavik::Method::Put, "kivo/v1/vault/" + c.share), nullptr);
    }
  }
}

TEST_F(VaultChangesTest, DeleteAndTransfer) {
  struct Case {
    const char* name;
    bool transfer;
    std::string share;
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"delete", false, "S", 200, "", ""},
      {"delete by a viewer", false, "V", 200, "", "Cannot delete vault due to permissions"},
      {"delete refused", false, "S", 404, R"({"Code":2501,"Error":"x"})", "Error in delete Vault request: 404 Not Found"},
      {"transfer", true, "S", 200, R"({"Code":1000})", ""},
      {"transfer by a manager", true, "M", 200, R"({"Code":1000})", "This operation is only valid for owners"},
      {"transfer of an item share", true, "I", 200, R"({"Code":1000})",
       "This operation is only valid for vault shares"},
      {"transfer answered 1001", true, "S", 200, R"({"Code":1001})", "Invalid result code: 1001"},
      {"transfer of a locked session", true, "S", 422, R"({"Code":300008,"Error":"locked"})",
       "Could not perform operation. Reason: SessionLocked"},
      {"transfer refused without a code", true, "S", 502, "<html>", "Invalid status code: 502 Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    serve_owned_vault();
    const std::string path = c.transfer ? "kivo/v1/vault/" + c.share + "/owner" : "kivo/v1/vault/" + c.share;
    sender_->answers[path] = {static_cast<std::uint16_t>(c.status), c.body};
    ASSERT_TRUE(run(list_shares(client_)));
    auto done = c.transfer ? run(transfer_vault_ownership(client_, c.share, "member-9"))
                           : run(delete_vault(client_, c.share));
    if (c.error.empty()) {
      ASSERT_TRUE(done) << chain(done.error());
      EXPECT_TRUE(caches_dropped());
      if (c.transfer) {
        const SentRequest* put = last(tavik::Method::Put, path);
        ASSERT_TRUE(put);
        EXPECT_EQ(put->json_body, std::optional<std::string>(R"({"NewOwnerShareID":"member-9"})"));
      }
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(chain(done.error()), c.error);
      EXPECT_FALSE(caches_dropped());
    }
  }
}

TEST_F(VaultChangesTest, MembersArePagedByHundredsAndConverted) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, int, std::string>> pages;  // route, status, body
    std::size_t members;
    std::size_t requests;
    std::string error;
  };
  const std::string base = "kivo/v1/share/S/user";
  const Case cases[] = {
      {"99 members, one request", {{base, 200, members_page(0, 99, "t1")}}, 99, 1, ""},
      {"100 and a token, then an empty page",
       {{base, 200, members_page(0, 100, "t1")}, {base + "?Since=t1", 200, members_page(100, 0, "t2")}}, 100, 2, ""},
      {"100 without a token", {{base, 200, members_page(0, 100, std::nullopt)}}, 100, 1, ""},
      {"100 with an empty token", {{base, 200, members_page(0, 100, "")}}, 100, 1, ""},
      {"a member of target type 4",
       {{base, 200, R"({"Code":1000,"Shares":[)" + member_json("a") + "," + member_json("b", 4) + "]}"}}, 0, 1,
       "Error converting ShareMemberResponse to ShareMember / Invalid target type / Invalid target type: 4"},
      {"a refused second page",
       {{base, 200, members_page(0, 100, "t1")}, {base + "?Since=t1", 422, R"({"Code":2501,"Error":"x"})"}}, 0, 2,
       "Error fetching share members / Could not perform operation. Reason: NotExists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (const auto& [route, status, body] : c.pages) {
      sender_->answers[route] = {static_cast<std::uint16_t>(status), body};
    }
    auto members = run(list_share_members(client_, "S"));
    EXPECT_EQ(sender_->sent.size(), c.requests);
    EXPECT_TRUE(sender_->sent[0].query.empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(members);
      EXPECT_EQ(chain(members.error()), c.error);
      continue;
    }
    ASSERT_TRUE(members) << chain(members.error());
    ASSERT_EQ(members->size(), c.members);
    EXPECT_EQ(members->front().share_id, "m0");
    EXPECT_EQ(members->back().share_id, "m" + std::to_string(c.members - 1));
  }
}

TEST_F(VaultChangesTest, MemberRoleChangeAndRemoval) {
  struct Case {
    const char* name;
    bool remove;
    std::string share;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"manager changes a role", false, "M", 200, R"({"Code":1000})", ""},
      {"owner removes a member", true, "S", 200, R"({"Code":1000})", ""},
      {"viewer may not", false, "V", 200, R"({"Code":1000})", "Share V does not have the necessary permissions"},
      {"editor of an item may not", true, "I", 200, R"({"Code":1000})",
       "Share I does not have the necessary permissions"},
      {"answer 1001", false, "M", 200, R"({"Code":1001})", "Invalid result code: 1001"},
      {"422 without a code", true, "S", 422, "{}", "Invalid status code: 422 Unprocessable Entity"},
      {"unreadable success", false, "M", 200, "[",
       "Error parsing response body: error in response: EOF while parsing a list at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    serve_owned_vault();
    const std::string path = "kivo/v1/share/" + c.share + "/user/member-1";
    sender_->answers[path] = {static_cast<std::uint16_t>(c.status), c.body};
    ASSERT_TRUE(run(list_shares(client_)));
    auto done = c.remove ? run(remove_share_member(client_, c.share, "member-1"))
                         : run(update_share_member_role(client_, c.share, "member-1",
                                                        api::ShareRole{api::ShareRole::Kind::Editor, {}, 0}));
    if (c.error.empty()) {
      ASSERT_TRUE(done) << chain(done.error());
      EXPECT_TRUE(caches_dropped());
      const SentRequest* sent = last(c.remove ? tavik::Method::Delete : tavik::Method::Put, path);
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->json_body, c.remove ? std::nullopt
                                          : std::optional<std::string>(R"({"ShareRoleID":"2","ExpireTime":null})"));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(chain(done.error()).substr(0, c.error.size()), c.error);
      EXPECT_FALSE(caches_dropped());
    }
  }
}

TEST_F(VaultChangesTest, ListingOpensManyVaultsAndKeepsTheShareOrder) {
  std::vector<std::string> shares;
  for (int i = 0; i < 45; ++i) {
    const std::string id = "S" + std::to_string(i);
    // Every seventh is sealed under a key nobody has.
    const std::string content = R"("Content":")" +
                                sealed(std::string(ostrel::kivo_types::encode_vault_content(
                                                       {"V" + std::to_string(i), "", 0, 0})
                                                       ->view()),
                                       i % 7 == 3 ? kKey2 : kKey1) +
                                R"(","ContentKeyRotation":1,"ContentFormatVersion":1)";
    shares.push_back(share_json(id, 1, content));
    if (i % 5 == 0) shares.push_back(share_json("item" + std::to_string(i), 2));
    stored().rows[id] = {{1, kKey1}};
  }
  sender_->answers["kivo/v1/share"] = {200, shares_body(shares)};
  auto vaults = run(list_vaults(client_));
  ASSERT_TRUE(vaults);
  std::vector<std::string> want, got;
  for (int i = 0; i < 45; ++i) {
    if (i % 7 != 3) want.push_back("V" + std::to_string(i));
  }
  for (const auto& v : *vaults) got.push_back(v.content.name);
  EXPECT_EQ(got, want);
}

// The bytes of a literal, embedded zeros included.
template <std::size_t N>
std::string wire(const char (&text)[N]) {
  return std::string(text, N - 1);
}

TEST(RenameVaultContent, ReplacesOnlyTheName) {
  struct Case {
    const char* name;
    std::string original;
    std::string want;
  };
  const Case cases[] = {
      {"name first", wire("\x0a\x03old\x12\x01" "d\x1a\x02\x08\x03"),
       wire("\x0a\x03new\x12\x01" "d\x1a\x02\x08\x03")},
      {"name after others, twice", wire("\x12\x01" "d\x0a\x01x\x1a\x00\x0a\x01y"),
       wire("\x12\x01" "d\x0a\x03new\x1a\x00")},
      {"no name, no display", wire("\x12\x01" "d"), wire("\x0a\x03new\x12\x01" "d\x1a\x00")},
      {"unknown fields of every wire type",
       wire("\x0a\x01x\x48\x07\x51\x01\x02\x03\x04\x05\x06\x07\x08\x5d\x01\x02\x03\x04\x62\x02zz\x1a\x00"),
       wire("\x0a\x03new\x48\x07\x51\x01\x02\x03\x04\x05\x06\x07\x08\x5d\x01\x02\x03\x04\x62\x02zz\x1a\x00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto renamed = ostrel::kivo_types::rename_vault_content(bytes(c.original), "new");
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(std::string(renamed->view()), c.want);
  }
  auto broken = ostrel::kivo_types::rename_vault_content(bytes(wire("\x0a\x05" "ab")), "new");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Error serializing vault to proto");
}

}  // namespace
}  // namespace kivo
