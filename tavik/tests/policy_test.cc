#include "tavik/common/policy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/encoding.h"

namespace tavik {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string keystream_hex(const std::array<std::uint32_t, 16>& words) {
  base::Bytes bytes;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return base::hex_encode(bytes);
}

// The block function with 20 rounds is ChaCha20; OpenSSL's stands as the
// independent reference (its 16-byte IV is the counter and nonce words).
TEST(ChaCha, TwentyRoundsMatchOpenSsl) {
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::array<std::uint32_t, 8> words{};
  for (int i = 0; i < 8; ++i) {
    words[i] =
        key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 | static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
  }
  for (std::uint64_t counter : {0ull, 1ull, 0x100000001ull}) {
    std::array<std::uint8_t, 16> iv{};
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
    std::array<std::uint8_t, 64> zeros{}, out{};
    int len = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), 64), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(keystream_hex(ChaCha8Rng::block(words, counter, 20)), base::hex_encode(out)) << counter;
  }
}

TEST(ChaCha8Rng, KnownKeystreamOfTheZeroKey) {
  std::array<std::uint8_t, 32> seed{};
  ChaCha8Rng rng(seed);
  std::array<std::uint32_t, 16> words{};
  for (auto& w : words) w = rng.next_u32();
  EXPECT_EQ(keystream_hex(words),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
  // The next word comes from the next block.
  EXPECT_EQ(rng.next_u32(), ChaCha8Rng::block({}, 1, 8)[0]);
  // Two words, the first as the low half.
  ChaCha8Rng again(seed);
  std::uint64_t both = again.next_u64();
  EXPECT_EQ(both & 0xffffffffu, words[0]);
  EXPECT_EQ(both >> 32, words[1]);
}

struct BackoffCase {
  std::string_view name;
  RetryPolicy policy;
  std::vector<std::optional<std::int64_t>> want_ms;  // nullopt: none
};

void PrintTo(const BackoffCase& c, std::ostream* os) { *os << c.name; }

class BackoffDelays : public testing::TestWithParam<BackoffCase> {};

TEST_P(BackoffDelays, WithoutJitter) {
  const BackoffCase& c = GetParam();
  ASSERT_TRUE(c.policy.validate().has_value());
  Backoff state(c.policy);
  ChaCha8Rng rng(std::array<std::uint8_t, 32>{});
  for (const auto& want : c.want_ms) {
    auto got = backoff_next_delay(state, rng);
    if (!want) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*got).count(), *want);
    }
  }
}

RetryPolicy policy(std::uint64_t limit, double factor, Duration initial, Duration max, Duration step) {
  return {limit, factor, initial, max, step, Duration(0)};
}

INSTANTIATE_TEST_SUITE_P(
    All, BackoffDelays,
    testing::Values(
        BackoffCase{"LimitZero", policy(0, 2.0, seconds(1), seconds(30), seconds(0)), {std::nullopt}},
        BackoffCase{"Default",
                    policy(3, 2.0, seconds(1), seconds(30), seconds(0)),
                    {1000, 2000, 4000, std::nullopt, std::nullopt}},
        BackoffCase{"CappedAtMaximum",
                    policy(8, 2.0, seconds(1), seconds(30), seconds(0)),
                    {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, std::nullopt}},
        BackoffCase{"StepOnly", policy(3, 1.0, seconds(0), seconds(30), seconds(1)), {0, 1000, 2000, std::nullopt}},
        BackoffCase{"FractionalFactor",
                    policy(3, 1.5, milliseconds(100), seconds(30), seconds(0)),
                    {100, 150, 225, std::nullopt}},
        BackoffCase{"FactorZero", policy(3, 0.0, seconds(5), seconds(30), seconds(0)), {5000, 0, 0, std::nullopt}},
        BackoffCase{"HugeFactorIsCapped",
                    policy(3, 1e300, seconds(1), seconds(30), seconds(0)),
                    {1000, 30000, 30000, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Backoff, JitterStaysBelowItsBound) {
  RetryPolicy p = RetryPolicy::client_default();
  EXPECT_EQ(p, (RetryPolicy{3, 2.0, seconds(1), seconds(30), seconds(0), seconds(3)}));
  auto rng = ChaCha8Rng::from_os();
  ASSERT_TRUE(rng.has_value());
  for (int run = 0; run < 200; ++run) {
    Backoff state(p);
    Duration previous = seconds(1);
    for (int i = 0; i < 3; ++i) {
      auto d = state.next_delay(*rng);
      ASSERT_TRUE(d.has_value());
      EXPECT_GE(*d, previous);
      EXPECT_LT(*d, previous + seconds(3));
      previous *= 2;
    }
    EXPECT_FALSE(state.next_delay(*rng).has_value());
  }
  // The random part is the 64-bit draw modulo the jitter in nanoseconds.
  ChaCha8Rng a(std::array<std::uint8_t, 32>{}), b(std::array<std::uint8_t, 32>{});
  Backoff state(p);
  EXPECT_EQ(*state.next_delay(a), seconds(1) + Duration(b.next_u64() % 3'000'000'000ull));
}

TEST(RetryPolicy, ValidateRefusesBadFactors) {
  RetryPolicy p;
  p.factor = -1;
  EXPECT_FALSE(p.validate().has_value());
  p.factor = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(p.validate().has_value());
  p.factor = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(p.validate().has_value());
  p.factor = 2;
  p.jitter = Duration(-1);
  EXPECT_FALSE(p.validate().has_value());
}

}  // namespace
}  // namespace tavik
