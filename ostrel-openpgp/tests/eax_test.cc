// EAX (CTR encryption plus the CMAC-based OMAC tag) against the published
// AES-128 vectors of the mode's authors: key, nonce, header, message, and
// the ciphertext with its 16-byte tag appended. The vectors use a 16-byte
// nonce, which is what EAX takes here.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto.h"

namespace ostrel::openpgp {
namespace {

struct EaxVector {
  std::string_view name;
  std::string_view key, nonce, header, message, sealed;  // hex; sealed = ciphertext || tag
};

void PrintTo(const EaxVector& c, std::ostream* os) { *os << c.name; }

const EaxVector kEaxVectors[] = {
    {"Empty", "233952dee4d5ed5f9b9c6d6ff80ff478", "62ec67f9c3a4a407fcb2a8c49031a8b3", "6bfb914fd07eae6b", "",
     "e037830e8389f27b025a2d6527e79d01"},
    {"TwoBytes", "91945d3f4dcbee0bf45ef52255f095a4", "becaf043b0a23d843194ba972c66debd", "fa3bfd4806eb53fa", "f7fb",
     "19dd5c4c9331049d0bdab0277408f67967e5"},
    {"FiveBytesA", "01f74ad64077f2e704c0f60ada3dd523", "70c3db4f0d26368400a10ed05d2bff5e", "234a3463c1264ac6",
     "1a47cb4933", "d851d5bae03a59f238a23e39199dc9266626c40f80"},
    {"FiveBytesB", "d07cf6cbb7f313bdde66b727afd3c5e8", "8408dfff3c1a2b1292dc199e46b7d617", "33cce2eabff5a79d",
     "481c9e39b1", "632a9d131ad4c168a4225d8e1ff755939974a7bede"},
    {"SixBytes", "35b6d0580005bbc12b0587124557d2c2", "fdb6b06676eedc5c61d74276e1f8e816", "aeb96eaebe2970e9",
     "40d0c07da5e4", "071dfe16c675cb0677e536f73afe6a14b74ee49844dd"},
    {"TwelveBytes", "bd8e6e11475e60b268784c38c62feb22", "6eac5c93072d8e8513f750935e46da1b", "d4482d1ca78dce0f",
     "4de3b35c3fc039245bd1fb7d", "835bb4f15d743e350e728414abb8644fd6ccb86947c5e10590210a4f"},
    {"SeventeenBytes", "7c77d6e813bed5ac98baa417477a2e7d", "1a8c98dcd73d38393b2bf1569deefc19", "65d2017990d62528",
     "8b0a79306c9ce7ed99dae4f87f8dd61636", "02083e3979da014812f59f11d52630da30137327d10649b0aa6e1c181db617d7f2"},
    {"EighteenBytesA", "5fff20cafab119ca2fc73549e20f5b0d", "dde59b97d722156d4d9aff2bc7559826", "54b9f04e6a09189a",
     "1bda122bce8a8dbaf1877d962b8592dd2d56",
     "2ec47b2c4954a489afc7ba4897edcdae8cc33b60450599bd02c96382902aef7f832a"},
    {"EighteenBytesB", "a4a4782bcffd3ec5e7ef6d8c34a56123", "b781fcf2f75fa5a8de97a9ca48e522ec", "899a175897561d7e",
     "6cf36720872b8513f6eab1a8a44438d5ef11",
     "0de18fd0fdd91e7af19f1d8ee8733938b1e8e7f6d2231618102fdb7fe55ff1991700"},
    {"TwentyOneBytes", "8395fcf1e95bebd697bd010bc766aac3", "22e7add93cfc6393c57ec0b3c17d6b44", "126735fcc320d25a",
     "ca40d7446e545ffaed3bd12a740a659ffbbb3ceab7",
     "cb8920f87a6c75cff39627b56e3ed197c552d295a7cfc46afc253b4652b1af3795b124ab6e"},
};

class EaxVectors : public testing::TestWithParam<EaxVector> {};

Bytes hex(std::string_view text) {
  auto b = base::hex_decode(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : Bytes{};
}

// Sealing gives the published bytes; opening them gives the message back;
// a changed tag, ciphertext or header is refused.
TEST_P(EaxVectors, SealAndOpen) {
  const EaxVector& v = GetParam();
  Bytes key = hex(v.key), nonce = hex(v.nonce), header = hex(v.header), message = hex(v.message);
  Bytes sealed = hex(v.sealed);

  auto out = aead_encrypt(sym::kAes128, aead::kEax, key, nonce, header, message);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(base::hex_encode(*out), v.sealed);

  auto opened = aead_decrypt(sym::kAes128, aead::kEax, key, nonce, header, sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(base::hex_encode(opened->span()), v.message);

  Bytes bad_tag = sealed;
  bad_tag.back() ^= 0x01;
  auto refused = aead_decrypt(sym::kAes128, aead::kEax, key, nonce, header, bad_tag);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "AEAD authentication failed");

  if (!message.empty()) {
    Bytes bad_ct = sealed;
    bad_ct.front() ^= 0x80;
    EXPECT_FALSE(aead_decrypt(sym::kAes128, aead::kEax, key, nonce, header, bad_ct));
  }
  Bytes bad_header = header;
  bad_header.front() ^= 0x01;
  EXPECT_FALSE(aead_decrypt(sym::kAes128, aead::kEax, key, nonce, bad_header, sealed));
}

INSTANTIATE_TEST_SUITE_P(Published, EaxVectors, testing::ValuesIn(kEaxVectors),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ostrel::openpgp
