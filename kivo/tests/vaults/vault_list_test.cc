#include <gtest/gtest.h>

#include "kivo/crypto/symmetric.h"
#include "kivo/shares/list.h"
#include "kivo/testing/shares/fakes.h"
#include "kivo/vaults/list.h"
#include "ostrel/kivo_types/content.h"

namespace kivo {
namespace {

using namespace testing_support;

const std::string kKey(32, 'k');

std::string sealed_content(std::string_view name, std::uint8_t rotation_key_fill = 'k') {
  auto content = ostrel::kivo_types::encode_vault_content({std::string(name), "desc", 3, 5});
  std::string key(32, static_cast<char>(rotation_key_fill));
  auto blob = encrypt_symmetric(content->span(), bytes(key), EncryptionTagKind::VaultContent);
  return base::base64_encode(*blob);
}

std::string vault_share(std::string_view id, std::string_view content_b64, int rotation = 1) {
  return share_json(id, 1, R"("Content":")" + std::string(content_b64) + R"(","ContentKeyRotation":)" +
                               std::to_string(rotation) + R"(,"ContentFormatVersion":1)");
}

class VaultListTest : public ShareTest {
 public:
  void store_key(std::string_view share) { stored().rows[std::string(share)] = {{1, kKey}}; }
};

TEST_F(VaultListTest, OpensInShareOrderSkipsFailuresAndCaches) {
  for (const char* s : {"A", "B", "C"}) store_key(s);
  sender_->answers["kivo/v1/share"] = {
      200, shares_body({vault_share("A", sealed_content("First")), share_json("I", 2),
                        vault_share("B", sealed_content("Second", 'x')), share_json("C", 1),
                        vault_share("D", sealed_content("Third")), vault_share("A2", sealed_content("First"))})};
  // B is sealed under another key, C has no content, D has no key anywhere,
  // A2 repeats A's name.
  stored().rows["A2"] = {{1, kKey}};
  sender_->answers["kivo/v1/share/D/key?Page=0"] = {200, keys_page({})};
  auto vaults = run(list_vaults(client_));
  ASSERT_TRUE(vaults) << chain(vaults.error());
  ASSERT_EQ(vaults->size(), 2u);
  EXPECT_EQ((*vaults)[0], (OpenedVault{"v-A", "A", {"First", "desc", 3, 5}}));
  EXPECT_EQ((*vaults)[1].share_id, "A2");

  sender_->sent.clear();
  ASSERT_TRUE(run(list_vaults(client_)));
  EXPECT_TRUE(sender_->sent.empty());

  auto found = run(find_vault_by_name(client_, "First"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->share_id, "A");
  auto missing = run(find_vault_by_name(client_, "first"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(chain(missing.error()), "Could not find vault first");
}

TEST_F(VaultListTest, OpenVaultFailures) {
  struct Case {
    const char* name;
    std::string share;
    std::string error;
  };
  const Case cases[] = {
      {"no content", share_json("S"), "Share S is of type vault and should have content"},
      {"sealed under another key", vault_share("S", sealed_content("x", 'z')), "Error decrypting VaultContent: Error"},
      {"not a vault message", vault_share("S", base::base64_encode(*encrypt_symmetric(bytes("\xff\xff"), bytes(kKey),
                                                                                     EncryptionTagKind::VaultContent))),
       "Error parsing vault content Error decoding Vault from proto\n\nCaused by:\n    "},
      {"rotation nowhere", vault_share("S", sealed_content("x"), 7),
       "Error getting opened share key / Could not find share key for rotation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    store_key("S");
    auto share = decode_share_content(*base::json::from_json<api::ShareResponse>(c.share), false);
    ASSERT_TRUE(share);
    sender_->answers["kivo/v1/share"] = {200, shares_body({c.share})};
    sender_->answers["kivo/v1/share/S/key?Page=0"] = {200, keys_page({})};
    auto content = run(open_vault(client_, *share));
    ASSERT_FALSE(content);
    EXPECT_EQ(chain(content.error()).substr(0, c.error.size()), c.error);
  }
}

TEST_F(VaultListTest, NoVaultSharesIsNotCached) {
  sender_->answers["kivo/v1/share"] = {200, shares_body({share_json("I", 2)})};
  auto vaults = run(list_vaults(client_));
  ASSERT_TRUE(vaults);
  EXPECT_TRUE(vaults->empty());
  EXPECT_FALSE(run(client_.cache->get<VaultListEntry>()));
  sender_->answers["kivo/v1/share"] = {500, ""};
  run(invalidate_share_cache(client_));
  auto failed = run(list_vaults(client_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(chain(failed.error()), "Error listing shares / Invalid status code: 500 Internal Server Error");
}

TEST(EnsureVaultName, BlankNamesAreRefusedOthersKeptAsTyped) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {{"Work", true},      {"  Work ", true}, {"", false},          {"   ", false},
                        {"\t\n", false},     {"\xc2\xa0", false}, {"\xe3\x80\x80 ", false}, {"\xe2\x80\x8b", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ensure_vault_name(c.name);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Empty vault name");
    }
  }
}

}  // namespace
}  // namespace kivo
