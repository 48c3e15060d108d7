/*
 * Drives create_default_vault_if_missing against a fake sender with canned answers, checking when
 * a vault is created and which chain of errors comes back when a step fails. Each table row starts
 * from reset and prepare, which lay out keys, an address and good answers; a failure row then
 * spoils one input. For a created vault, the name is recovered by decrypting the request that was
 * sent, since the canned answer does not carry it.
 */
#include "kivo/auth/post_login.h"

#include <gtest/gtest.h>

#include <functional>

#include "kivo/account/address.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/testing/shares/fakes.h"
#include "kivo/vaults/list.h"
#include "ostrel/kivo_types/content.h"

namespace kivo::auth {
namespace {

using namespace testing_support;

// Must stay equal to the key that prepare stores for share S1 at rotation 1, or the content sealed
// by vault_share could not be opened.
base::SecretBytes share_key() { return base::SecretBytes::from_string(std::string(32, 'k')); }

// A vault share whose content, sealed under the stored key of rotation 1, names the vault.
std::string vault_share(std::string_view id, std::string_view name) {
  auto content = ostrel::kivo_types::encode_vault_content({std::string(name), "", 0, 0});
  auto blob = encrypt_symmetric(content->span(), share_key().span(), EncryptionTagKind::VaultContent);
  return share_json(id, 1,
                    R"("Content":")" + base::base64_encode(*blob) + R"(","ContentKeyRotation":1,"ContentFormatVersion":1)");
}

const char* const kFreeUserAccess =
    R"({"Code":1000,"Access":{"Plan":{"Type":"free","InternalName":"free","DisplayName":"Free",)"
    R"("ManageSubscription":false,"SubscriptionRenewal":false,"HideUpgrade":false,"ManageAlias":false,)"
    R"("StorageAllowed":false,"StorageMaxFileSize":0,"StorageUsed":0,"StorageQuota":0},)"
    R"("Monitor":{"OstrelAddress":false,"Aliases":false},"PendingInvites":0,"WaitingNewUserInvites":0,)"
    R"("UserData":{"DefaultShareID":null,"AliasSyncEnabled":false,"PendingAliasToSync":0}}})";

class DefaultVaultTest : public ShareTest {
 public:
  void prepare(const std::vector<std::string>& shares) {
    put_user_keys();
    std::vector<Address> addresses(1);
    addresses[0].id = "addr-1";
    run(client_.cache->insert<AddressesEntry>(addresses));
    // Stores the share key under S1, the id that the vault row in the first test uses.
    stored().rows["S1"][1] = std::string(32, 'k');
    sender_->answers["kivo/v1/share"] = {200, shares_body(shares)};
    sender_->answers["kivo/v1/user/access"] = {200, kFreeUserAccess};
    sender_->answers["kivo/v1/vault"] = {200, R"({"Code":1000,"Share":{"ShareID":"NEW-S","VaultID":"NEW-V"}})"};
  }
  std::string created_name() {
    for (const SentRequest& r : sender_->sent) {
      if (r.path != "kivo/v1/vault") continue;
      const std::string& body = *r.json_body;
      const std::string key = R"("Content":")";
      const std::size_t at = body.find(key) + key.size();
      // Cuts from the end of the key to the next quote, which is sound because base64 contains no
      // quotes.
      auto blob = base::base64_decode(body.substr(at, body.find('"', at) - at));
      // Takes the last string value of the body, so that field must come last and the body must
      // end in a quote and a brace. In {"a":"xyz"}, 11 characters long, the last colon and quote
      // start at 4, so the value starts at 6 and has 11 - 4 - 4 = 3 characters.
      const std::string message = text(*base::base64_decode(body.substr(body.rfind(":\"") + 2, body.size() - body.rfind(":\"") - 4)));
      // What follows ";key:", five characters long, is the new vault's key, and it opens the
      // content taken from the same request.
      const std::string vault_key = message.substr(message.find(";key:") + 5);
      auto plain = decrypt_symmetric(*blob, bytes(vault_key), EncryptionTagKind::VaultContent);
      return decode_vault_content(plain->span())->name;
    }
    // Reached when no creation request was sent; the empty name then fails the comparison with
    // "Personal".
    return "";
  }
};

TEST_F(DefaultVaultTest, CreatedOnlyWithoutAnyVault) {
  struct Case {
    const char* name;
    std::vector<std::string> shares;
    std::size_t created;
  };
  // A share of another kind does not count as a vault, so one is still created beside it. A vault
  // of any name does count, so "Work" prevents a second one.
  const Case cases[] = {
      {"no share at all", {}, 1},
      {"only an item share", {share_json("S2", 2)}, 1},
      {"a vault of another name", {vault_share("S1", "Work")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    prepare(c.shares);
    auto done = run(create_default_vault_if_missing(client_, "Personal"));
    ASSERT_TRUE(done) << chain(done.error());
    EXPECT_EQ(sender_->count("kivo/v1/vault"), c.created);
    if (c.created) { EXPECT_EQ(created_name(), "Personal"); }
  }
}

TEST_F(DefaultVaultTest, FailuresCarryTheirStep) {
  struct Case {
    const char* name;
    std::string vault_name;
    std::function<void(DefaultVaultTest&)> setup;
    std::string error;
  };
  // The expected texts read from the outermost step to the cause. The blank name is reported after
  // the listing has succeeded, since prepare serves a valid empty list, and its error names the
  // arguments step and not the request.
  const Case cases[] = {
      {"share list refused", "Personal",
       [](DefaultVaultTest& t) { t.sender_->answers["kivo/v1/share"] = {500, "{}"}; },
       "Couldn't list vaults / Error listing shares / Invalid status code: 500 Internal Server Error"},
      {"blank name", " \t ", [](DefaultVaultTest&) {}, "Error creating default vault args / Empty vault name"},
      {"token session", "Personal",
       [](DefaultVaultTest& t) { t.client_.account_type = AccountType::PersonalAccessToken; },
       "Error creating default vault / Personal access tokens cannot perform this operation"},
      {"refused by the service", "Personal",
       [](DefaultVaultTest& t) { t.sender_->answers["kivo/v1/vault"] = {422, R"({"Code":300003})"}; },
       "Error creating default vault / Failed to create Vault request: 422 Unprocessable Entity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    prepare({});
    // Runs after prepare, which would otherwise overwrite the answers that a row replaces.
    c.setup(*this);
    auto done = run(create_default_vault_if_missing(client_, c.vault_name));
    ASSERT_FALSE(done);
    EXPECT_EQ(chain(done.error()), c.error);
  }
}

}  // namespace
}  // namespace kivo::auth
