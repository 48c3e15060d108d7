// A core client whose user keys are real OpenPGP keys, made once for the
// suite, with a second account's key to seal what the user cannot open.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "kivo/account/user_keys.h"
#include "kivo/pgp/native.h"
#include "kivo/testing/account/fakes.h"

namespace kivo::personal_access_token {

using namespace testing_support;

// The client's user keys are real OpenPGP keys made once for the suite,
// together with a second account's key.
class TokenKeyTest : public ClientTest {
 public:
  static void TearDownTestSuite() {
    delete user_;
    delete other_;
    user_ = other_ = nullptr;
  }

  // The keys are made in the first test's SetUp, not in the suite's set-up,
  // where a failure would only mark every test skipped.
  void SetUp() override {
    ClientTest::SetUp();
    features_->provider = pgp::native_pgp_provider();
    if (user_ == nullptr) {
      auto user = run(native()->pgp_generate_key("Token User", "user@example.org"));
      auto other = run(native()->pgp_generate_key("Other User", "other@example.org"));
      ASSERT_TRUE(user) << chain(user.error());
      ASSERT_TRUE(other) << chain(other.error());
      user_ = new pgp::GeneratedKeyPair(std::move(*user));
      other_ = new pgp::GeneratedKeyPair(std::move(*other));
    }
    std::vector<pgp::UnlockedKeyPair> keys;
    keys.push_back({base::SecretBytes(user_->public_key), user_->private_key.clone()});
    run(client_.cache->insert<UserKeysEntry>(UserKeyList(std::move(keys))));
  }

  std::shared_ptr<pgp::PgpProvider> native() { return features_->provider; }

  // A token key sealed to `recipient`, signed by `signer`, in base64.
  std::string sealed_by(const base::SecretBytes& key, const pgp::GeneratedKeyPair& recipient,
                        const pgp::GeneratedKeyPair& signer) {
    auto message = run(native()->pgp_encrypt_and_sign(key.clone(), recipient.public_key, signer.private_key.clone(),
                                                      std::nullopt));
    EXPECT_TRUE(message) << chain(message.error());
    return message ? base::base64_encode(*message) : "";
  }

  static pgp::GeneratedKeyPair* user_;
  static pgp::GeneratedKeyPair* other_;
};

inline pgp::GeneratedKeyPair* TokenKeyTest::user_ = nullptr;
inline pgp::GeneratedKeyPair* TokenKeyTest::other_ = nullptr;

}  // namespace kivo::personal_access_token
