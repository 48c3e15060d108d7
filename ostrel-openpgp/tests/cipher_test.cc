// Feeding OpenSSL ciphers in pieces: OpenSSL takes an int length per update,
// so inputs beyond 2 GiB go through in pieces. Small pieces must give the
// same output as one update, so the split is tested here without a 2 GiB
// buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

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

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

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

// The CFB stream against OpenSSL's CFB in one update, both ways, with the
// input cut at chosen points: inside a block, on block boundaries, past the
// many blocks decryption takes at once, and with empty pieces. Ciphers
// with 16-byte blocks decrypt through the block cipher; Triple DES does not.
TEST(CfbStream, AnySplitGivesOneUpdate) {
  struct Cipher {
    const char* name;
    std::uint8_t symmetric;
    const EVP_CIPHER* evp;
  };
  const Cipher ciphers[] = {
      {"Aes128", sym::kAes128, EVP_aes_128_cfb128()},
      {"Aes256", sym::kAes256, EVP_aes_256_cfb128()},
      {"Camellia192", sym::kCamellia192, EVP_camellia_192_cfb128()},
      {"TripleDes", sym::kTripleDes, EVP_des_ede3_cfb64()},
  };
  struct Split {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> cuts;  // piece sizes; the rest is one more piece
  };
  const Split splits[] = {
      {"Empty", 0, {}},
      {"Short", 5, {}},
      {"Prefix", 1000, {18}},
      {"InsideBlocks", 1000, {3, 0, 7, 13, 1, 31}},
      {"OnBoundaries", 1000, {16, 32, 0, 64}},
      {"ManyBlocksAtOnce", 200003, {18, 70000, 65536, 9}},
      {"ByteByByte", 40, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Cipher& c : ciphers) {
    for (const Split& split : splits) {
      SCOPED_TRACE(std::string(c.name) + "/" + split.name);
      const Bytes key = counting(cipher_key_size(c.symmetric), 1), iv = counting(cipher_block_size(c.symmetric), 9);
      const Bytes data = counting(split.size, 3);
      Bytes ciphertext = run_in_pieces(c.evp, true, key, iv, data, 0);
      for (bool encrypt : {true, false}) {
        const Bytes& in = encrypt ? data : ciphertext;
        const Bytes& want = encrypt ? ciphertext : data;
        auto stream = CfbStream::create(c.symmetric, key, iv, encrypt);
        ASSERT_TRUE(stream) << stream.error().message();
        Bytes out(in.size());
        std::size_t at = 0;
        std::vector<std::size_t> pieces = split.cuts;
        pieces.push_back(in.size() - std::min(in.size(), [&] {
                           std::size_t n = 0;
                           for (auto p : split.cuts) n += p;
                           return n;
                         }()));
        for (std::size_t n : pieces) {
          n = std::min(n, in.size() - at);
          ASSERT_TRUE(stream->update(std::span(in).subspan(at, n), out.data() + at));
          at += n;
        }
        ASSERT_TRUE(stream->finish());
        EXPECT_EQ(out, want) << (encrypt ? "encrypting" : "decrypting");
        // In place, as the same bytes in and out.
        Bytes same = in;
        auto again = CfbStream::create(c.symmetric, key, iv, encrypt);
        ASSERT_TRUE(again->update(same, same.data()));
        EXPECT_EQ(same, want) << "in place";
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::openpgp
