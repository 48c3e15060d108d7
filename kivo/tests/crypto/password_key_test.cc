/*
 * Holds the encoded Argon2 strings to a fixed form and checks what the verifier accepts. Hashing
 * with a known salt gives reproducible text that is compared byte for byte with stored strings,
 * while filled salts serve the round trip. The refusals start from one stored string and change a
 * single part of it, or give text that is no hash. Most cases use the smallest cost so that they
 * run fast.
 */
#include "kivo/crypto/password_key.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <ostream>
#include <string>

namespace kivo {
namespace {

// Gives 00 01 .. 0f, which in unpadded base64 is AAECAwQFBgcICQoLDA0ODw, the salt field of the
// expected strings.
std::array<std::uint8_t, 16> counting_salt() {
  std::array<std::uint8_t, 16> salt{};
  std::iota(salt.begin(), salt.end(), std::uint8_t{0});
  return salt;
}

// Strings written by the SSH agent's lock before it hashed through this
// module, with the salt 00 01 .. 0f: a lock hash keeps its bytes.
struct EncodeCase {
  // Becomes the suffix of the generated test name, so keep to letters, digits and underscores.
  const char* name;
  const char* password;
  PasswordKeyParams params;
  const char* encoded;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EncodeCase. Without it a failing case is printed as raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodePasswordHash : public testing::TestWithParam<EncodeCase> {};

// A hash length of 32 bytes gives the 43 base64 characters after the last dollar sign. The
// verifier is given the literal, not the fresh output, so strings already stored must keep
// opening.
TEST_P(EncodePasswordHash, KeepsTheStoredForm) {
  const EncodeCase& c = GetParam();
  const auto salt = counting_salt();
  auto encoded = encode_password_hash(base::SecretString(c.password), salt, c.params, 32);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  EXPECT_EQ(*encoded, c.encoded);
  EXPECT_TRUE(verify_password_hash(c.encoded, base::SecretString(c.password)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodePasswordHash,
    testing::Values(
        EncodeCase{"agent_lock_cost", "correct horse", {.memory_kib = 65536, .iterations = 3, .parallelism = 4},
                   "$argon2id$v=19$m=65536,t=3,p=4$AAECAwQFBgcICQoLDA0ODw$"
                   "V38f836aPlLJfTn46DiRwbc7Dof/4EKc7o7eL7AF/kQ"},
        EncodeCase{"empty_password_least_cost", "", {.memory_kib = 8, .iterations = 1, .parallelism = 1},
                   "$argon2id$v=19$m=8,t=1,p=1$AAECAwQFBgcICQoLDA0ODw$Me1B4tc/J/3+TrS+xlE0Hli6Q0dwUcb+StrXNdgu4Io"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(VerifyPasswordHash, RefusesWhatDoesNotMatch) {
  // The hash of the empty password at the least cost. The altered strings below are tried with
  // that same password, so the refusal comes from the changed part alone: the first hash character
  // M to N, t=1 to t=2, or argon2id to argon2i.
  const std::string stored =
      "$argon2id$v=19$m=8,t=1,p=1$AAECAwQFBgcICQoLDA0ODw$Me1B4tc/J/3+TrS+xlE0Hli6Q0dwUcb+StrXNdgu4Io";
  struct {
    const char* name;
    std::string encoded;
    const char* password;
  } cases[] = {
      {"another password", stored, "x"},
      {"another hash", "$argon2id$v=19$m=8,t=1,p=1$AAECAwQFBgcICQoLDA0ODw$Ne1B4tc/J/3+TrS+xlE0Hli6Q0dwUcb+StrXNdgu4Io",
       ""},
      {"another cost", "$argon2id$v=19$m=8,t=2,p=1$AAECAwQFBgcICQoLDA0ODw$Me1B4tc/J/3+TrS+xlE0Hli6Q0dwUcb+StrXNdgu4Io",
       ""},
      {"another variant", "$argon2i$v=19$m=8,t=1,p=1$AAECAwQFBgcICQoLDA0ODw$Me1B4tc/J/3+TrS+xlE0Hli6Q0dwUcb+StrXNdgu4Io",
       ""},
      {"not an encoded string", "plain", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_password_hash(c.encoded, base::SecretString(c.password))) << c.name;
  }
}

TEST(EncodePasswordHash, FreshSaltsGiveFreshStringsThatVerify) {
  // Both start as zeros, so a fill that reported success but wrote nothing would give equal
  // strings and fail the inequality below.
  std::array<std::uint8_t, 16> first{}, second{};
  ASSERT_TRUE(fill_password_salt(first));
  ASSERT_TRUE(fill_password_salt(second));
  const PasswordKeyParams cheap{.memory_kib = 8, .iterations = 1, .parallelism = 1};
  auto a = encode_password_hash(base::SecretString("pass"), first, cheap, 32);
  auto b = encode_password_hash(base::SecretString("pass"), second, cheap, 32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verify_password_hash(*a, base::SecretString("pass")));
  EXPECT_TRUE(verify_password_hash(*b, base::SecretString("pass")));
}

TEST(EncodePasswordHash, ArgonRefusalIsItsMessage) {
  // Four bytes are under Argon2's minimum salt length of eight. The library's own message has to
  // come through without added context.
  const std::array<std::uint8_t, 4> short_salt{1, 2, 3, 4};
  auto encoded = encode_password_hash(base::SecretString("pass"), short_salt,
                                      {.memory_kib = 8, .iterations = 1, .parallelism = 1}, 32);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message(), "Salt is too short");
}

}  // namespace
}  // namespace kivo
