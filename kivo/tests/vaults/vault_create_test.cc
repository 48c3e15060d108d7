#include <gtest/gtest.h>

#include "kivo/account/address.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/shares/list.h"
#include "kivo/testing/shares/fakes.h"
#include "kivo/vaults/create.h"
#include "kivo/vaults/list.h"

namespace kivo {
namespace {

using namespace testing_support;

CreateVaultPermissionCheck allow() {
  return [](const KivoClient&) -> asio::awaitable<base::Result<void>> { co_return base::Result<void>{}; };
}

class VaultCreateTest : public ShareTest {
 public:
  void SetUp() override {
    ShareTest::SetUp();
    put_user_keys();
    std::vector<Address> addresses(2);
    addresses[0].id = "addr-1";
    addresses[1].id = "addr-2";
    run(client_.cache->insert<AddressesEntry>(addresses));
    sender_->answers["kivo/v1/vault"] = {200, R"({"Code":1000,"Share":{"ShareID":"NEW-S","VaultID":"NEW-V"}})"};
  }
};

TEST_F(VaultCreateTest, SealsTheContentUnderAKeyForThePrimaryKey) {
  sender_->answers["kivo/v1/share"] = {200, shares_body({})};
  ASSERT_TRUE(run(list_shares(client_)));
  auto created = run(create_vault(client_, " Work ", allow()));
  ASSERT_TRUE(created) << chain(created.error());
  EXPECT_EQ(created->share_id, "NEW-S");
  EXPECT_EQ(created->vault_id, "NEW-V");
  EXPECT_FALSE(run(cached_shares(client_)));

  const SentRequest& post = sender_->sent.back();
  EXPECT_EQ(post.method, tavik::Method::Post);
  ASSERT_TRUE(post.json_body);
  const std::string& body = *post.json_body;
  EXPECT_EQ(body.find(R"({"AddressID":"addr-1","Content":")"), 0u) << body;
  auto format = body.find(R"(","ContentFormatVersion":1,"EncryptedVaultKey":")");
  ASSERT_NE(format, std::string::npos);
  const std::string content_key = R"("Content":")", vault_key_key = R"("EncryptedVaultKey":")";
  const std::size_t content_at = body.find(content_key) + content_key.size();
  std::string content_b64 = body.substr(content_at, format - content_at);
  const std::size_t key_at = body.find(vault_key_key) + vault_key_key.size();
  ASSERT_EQ(body.substr(body.size() - 2), "\"}");
  std::string key_b64 = body.substr(key_at, body.size() - 2 - key_at);
  auto message = text(*base::base64_decode(key_b64));
  ASSERT_EQ(message.rfind("to:pub:u1;by:priv:u1;key:", 0), 0u) << message;
  std::string vault_key = message.substr(std::string("to:pub:u1;by:priv:u1;key:").size());
  ASSERT_EQ(vault_key.size(), 32u);
  auto plain = decrypt_symmetric(*base::base64_decode(content_b64), bytes(vault_key), EncryptionTagKind::VaultContent);
  ASSERT_TRUE(plain);
  auto content = decode_vault_content(plain->span());
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, (VaultContent{" Work ", "Vault created from Kivo CLI", 0, 0}));
}

TEST_F(VaultCreateTest, RefusalsSendNothingOrReportTheStatus) {
  struct Case {
    const char* name;
    std::string vault_name;
    std::function<void(VaultCreateTest&)> setup;
    std::string error;
    bool posted;
  };
  const Case cases[] = {
      {"empty name", "", [](VaultCreateTest&) {},
       "Error in vault creation arguments / The vault name cannot be empty.", false},
      {"no addresses", "W", [](VaultCreateTest& t) { t.run(t.client_.cache->insert<AddressesEntry>({})); },
       "empty address list", false},
      {"token session", "W", [](VaultCreateTest& t) { t.client_.account_type = AccountType::PersonalAccessToken; },
       "Error getting primary user key / Personal access tokens and agent sessions cannot perform user key operations",
       false},
      {"refused by the service", "W",
       [](VaultCreateTest& t) { t.sender_->answers["kivo/v1/vault"] = {403, R"({"Code":2026})"}; },
       "Failed to create Vault request: 403 Forbidden", true},
      {"answer without the share", "W", [](VaultCreateTest& t) { t.sender_->answers["kivo/v1/vault"] = {200, "{}"}; },
       "Failed to parse vault response / missing field `Share` at line 1 column 2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    SetUp();
    c.setup(*this);
    auto created = run(create_vault(client_, c.vault_name, allow()));
    ASSERT_FALSE(created);
    EXPECT_EQ(chain(created.error()), c.error);
    EXPECT_EQ(sender_->count("kivo/v1/vault"), c.posted ? 1u : 0u);
  }
}

TEST_F(VaultCreateTest, PermissionRefusalComesFirst) {
  CreateVaultPermissionCheck refuse = [](const KivoClient&) -> asio::awaitable<base::Result<void>> {
    co_return base::fail("Your organization does not allow you to create new vaults");
  };
  auto created = run(create_vault(client_, "W", refuse));
  ASSERT_FALSE(created);
  EXPECT_EQ(chain(created.error()), "Your organization does not allow you to create new vaults");
  EXPECT_TRUE(sender_->sent.empty());
}

}  // namespace
}  // namespace kivo
