// Blowfish against the published vectors of its designer, and bcrypt_pbkdf
// against vectors made with an independent implementation (the Python
// bcrypt package's kdf).
#include "kivo/ssh/bcrypt_pbkdf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "ssh/blowfish.h"

namespace kivo::ssh {
namespace {

base::Bytes hex(std::string_view text) { return *base::hex_decode(text); }

struct BlowfishCase {
  std::string_view name, key, plain, cipher;
};

void PrintTo(const BlowfishCase& c, std::ostream* os) { *os << c.name; }
constexpr BlowfishCase kBlowfishCases[] = {
    {"ZeroKey", "0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"OnesKey", "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"HighBit", "3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"Counting", "0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {"Descending", "fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    {"EightByteKey", "f0e1d2c3b4a59687", "fedcba9876543210", "e87a244e2cc85e82"},
    {"TwentyFourByteKey", "f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210",
     "05044b62fa52d080"},
    {"FortyByteKey", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677",
     "0102030405060708", "9cd989538460bfc3"},
};

class BlowfishVectors : public testing::TestWithParam<BlowfishCase> {};

TEST_P(BlowfishVectors, EncryptsTheBlock) {
  const auto& c = GetParam();
  Blowfish bf;
  Blowfish::set_key(bf, hex(c.key));
  auto plain = hex(c.plain);
  std::size_t pos = 0;
  std::uint32_t left = stream_to_word(plain, &pos);
  std::uint32_t right = stream_to_word(plain, &pos);
  bf.encrypt(left, right);
  EXPECT_EQ(fmt::format("{:08x}{:08x}", left, right), c.cipher);
}

INSTANTIATE_TEST_SUITE_P(All, BlowfishVectors, testing::ValuesIn(kBlowfishCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(BlowfishStream, ReadsWordsCyclically) {
  const base::Bytes data = {1, 2, 3};
  std::size_t pos = 0;
  EXPECT_EQ(stream_to_word(data, &pos), 0x01020301u);
  EXPECT_EQ(stream_to_word(data, &pos), 0x02030102u);
}

struct KdfCase {
  std::string_view name, passphrase_hex, salt_hex;
  std::uint32_t rounds;
  std::size_t length;
  std::string_view key;
};

void PrintTo(const KdfCase& c, std::ostream* os) { *os << c.name; }
constexpr KdfCase kKdfCases[] = {
    {"FourRounds", "70617373776f7264", "73616c74", 4, 32,
     "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
    // A key of one block is the prefix of a longer one of the same block.
    {"ShortKey", "70617373776f7264", "73616c74", 4, 16, "5bbf0cc293587f1c3635555c27796598"},
    // What an OpenSSH key file takes: 32 bytes of AES key and 16 of IV.
    {"KeyFileSize", "70617373776f7264", "73616c74", 16, 48,
     "c339d704ec235f27690d3f12167c05a55bf86d572f270adbf9fe04c379da5f8c7942a939245dbb39ebe26fc2bd19b88b"},
    {"OneRoundBinary", "000102ff", "1020", 1, 64,
     "00e6ed30b9344a176f236dd39ff1ca0886c02a681eb59a66ac67f360191b2a79139b6f64628f62032211bd0eee91a981"
     "1c588d0cb99b8e90b51684e13c9d6764"},
    // A passphrase longer than the 64-byte Blowfish key it is hashed into.
    {"LongPassphrase",
     "636f727265637420686f727365206261747465727920737461706c65636f727265637420686f72736520626174746572"
     "7920737461706c65636f727265637420686f727365206261747465727920737461706c65",
     "000102030405060708090a0b0c0d0e0f", 16, 48,
     "0fe542946457b19d4dc41def5abbf875f41059d69fc4e7e24447b38f84b62df26e86f4f8acc2179de864a7cc79d86fb9"},
    // Three blocks: the bytes of each block are spread with a stride of 3.
    {"StridedKey", "70", "73", 2, 88,
     "11f14175a1ffd3d8baa0193a767015cff441741d72878b3d3dc5010d10fcf81b14c72d6676d32094ea630011461f02ac"
     "1c1612dbb8f9bd8fb88466548157aed80d23db8221c9ffa4927dd9346c2366eef2c0b8cd9aa079af"},
};

class BcryptPbkdfVectors : public testing::TestWithParam<KdfCase> {};

TEST_P(BcryptPbkdfVectors, DerivesTheKey) {
  const auto& c = GetParam();
  auto key = bcrypt_pbkdf(hex(c.passphrase_hex), hex(c.salt_hex), c.rounds, c.length);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(base::hex_encode(key->span()), c.key);
}

INSTANTIATE_TEST_SUITE_P(All, BcryptPbkdfVectors, testing::ValuesIn(kKdfCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct BadParameters {
  std::string_view name;
  std::size_t passphrase, salt;
  std::uint32_t rounds;
  std::size_t length;
};

void PrintTo(const BadParameters& c, std::ostream* os) { *os << c.name; }
constexpr BadParameters kBadParameters[] = {
    {"NoRounds", 4, 4, 0, 32},      {"EmptyPassphrase", 0, 4, 1, 32},      {"EmptySalt", 4, 0, 1, 32},
    {"NoKey", 4, 4, 1, 0},          {"KeyOver1024", 4, 4, 1, 1025},        {"SaltOver1MiB", 4, (1u << 20) + 1, 1, 32},
};

class BcryptPbkdfParameters : public testing::TestWithParam<BadParameters> {};

TEST_P(BcryptPbkdfParameters, AreRefused) {
  const auto& c = GetParam();
  base::Bytes passphrase(c.passphrase, 'p');
  base::Bytes salt(c.salt, 's');
  auto key = bcrypt_pbkdf(passphrase, salt, c.rounds, c.length);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "Invalid bcrypt_pbkdf parameters");
}

INSTANTIATE_TEST_SUITE_P(All, BcryptPbkdfParameters, testing::ValuesIn(kBadParameters),
                         [](const auto& i) { return std::string(i.param.name); });

// The rounds are the key writer's choice: above the bound nothing is
// computed (each round costs milliseconds).
TEST(BcryptPbkdf, RefusesRoundsOverTheBound) {
  const base::Bytes passphrase = {'p'};
  const base::Bytes salt = {'s'};
  for (std::uint32_t rounds : {kMaxRounds + 1, 0xFFFFFFFFu}) {
    auto key = bcrypt_pbkdf(passphrase, salt, rounds, 48);
    ASSERT_FALSE(key) << rounds;
    EXPECT_EQ(key.error().message(), fmt::format("bcrypt_pbkdf rounds {} over the limit of 1024", rounds));
  }
}

TEST(BcryptPbkdf, TakesTheLargestKey) {
  const base::Bytes passphrase = {'p'};
  const base::Bytes salt = {'s'};
  auto key = bcrypt_pbkdf(passphrase, salt, 1, 1024);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 1024u);
}

}  // namespace
}  // namespace kivo::ssh
