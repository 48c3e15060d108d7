// Feeding OpenSSL ciphers in pieces: OpenSSL takes an int length per update,
// so inputs beyond 2 GiB go through in pieces. Small pieces must give the
// same output as one update, so the split is tested here without a 2 GiB
// buffer.
#include <gtest/gtest.h>

#include <climits>

#include "crypto.h"

namespace ostrel::openpgp {
namespace {

static_assert(kMaxCipherUpdate <= std::size_t(INT_MAX), "one update must fit OpenSSL's int length");
static_assert(kMaxCipherUpdate % 16 == 0, "pieces end on a block boundary");

Bytes counting(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(start + i * 7);
  return b;
}

// The output of `data` through `cipher` fed in pieces of `max_piece` bytes.
Bytes run_in_pieces(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data,
                    std::size_t max_piece) {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  EXPECT_GT(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 0);
  Bytes out(data.size() + 32);
  auto n = cipher_update(ctx.get(), out.data(), data, max_piece);
  EXPECT_TRUE(n) << (n ? "" : n.error().message());
  int m = 0;
  EXPECT_GT(EVP_CipherFinal_ex(ctx.get(), out.data() + *n, &m), 0);
  out.resize(*n + std::size_t(m));
  return out;
}

struct PieceCase {
  std::string_view name;
  std::size_t max_piece;  // 0: the default
};

const PieceCase kPieces[] = {
    {"OneByte", 1}, {"OddSize", 7}, {"OneBlock", 16}, {"BlockAndAHalf", 24},
    {"AllButOne", 999}, {"Whole", 1000}, {"Default", 0},
};

class CipherPieces : public testing::TestWithParam<PieceCase> {};

// CFB as secret keys and SEIPD version 1 use it, both ways, and CTR as EAX
// uses it: any split gives the one-update output.
TEST_P(CipherPieces, SameAsOneUpdate) {
  const Bytes key = counting(32, 1), iv = counting(16, 9), data = counting(1000, 3);
  auto whole = cfb_encrypt(sym::kAes256, key, iv, data);
  ASSERT_TRUE(whole);
  EXPECT_EQ(run_in_pieces(EVP_aes_256_cfb128(), true, key, iv, data, GetParam().max_piece), *whole);
  EXPECT_EQ(run_in_pieces(EVP_aes_256_cfb128(), false, key, iv, *whole, GetParam().max_piece), data);
  auto back = cfb_decrypt(sym::kAes256, key, iv, *whole);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->span().begin(), back->span().end()), data);

  Bytes ctr_whole = run_in_pieces(EVP_aes_256_ctr(), true, key, iv, data, data.size());
  EXPECT_EQ(run_in_pieces(EVP_aes_256_ctr(), true, key, iv, data, GetParam().max_piece), ctr_whole);
}

INSTANTIATE_TEST_SUITE_P(All, CipherPieces, testing::ValuesIn(kPieces),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ostrel::openpgp
