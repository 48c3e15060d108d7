#include "tavik/common/policy.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstring>

namespace tavik {

namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> ChaCha8Rng::block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                                int rounds) {
  std::array<std::uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = static_cast<std::uint32_t>(counter);
  in[13] = static_cast<std::uint32_t>(counter >> 32);
  in[14] = 0;  // stream
  in[15] = 0;
  std::array<std::uint32_t, 16> x = in;
  for (int i = 0; i < rounds; i += 2) {
    quarter(x, 0, 4, 8, 12);
    quarter(x, 1, 5, 9, 13);
    quarter(x, 2, 6, 10, 14);
    quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15);
    quarter(x, 1, 6, 11, 12);
    quarter(x, 2, 7, 8, 13);
    quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

ChaCha8Rng::ChaCha8Rng(std::span<const std::uint8_t, 32> seed) {
  for (int i = 0; i < 8; ++i) {
    key_[i] = static_cast<std::uint32_t>(seed[4 * i]) | static_cast<std::uint32_t>(seed[4 * i + 1]) << 8 |
              static_cast<std::uint32_t>(seed[4 * i + 2]) << 16 | static_cast<std::uint32_t>(seed[4 * i + 3]) << 24;
  }
}

base::Result<ChaCha8Rng> ChaCha8Rng::from_os() {
  std::array<std::uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return base::fail("missing crypto safe prng");
  ChaCha8Rng rng(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return rng;
}

std::uint32_t ChaCha8Rng::next_u32() {
  if (index_ == 16) {
    buffer_ = block(key_, counter_++, 8);
    index_ = 0;
  }
  return buffer_[index_++];
}

std::uint64_t ChaCha8Rng::next_u64() {
  std::uint64_t low = next_u32();
  std::uint64_t high = next_u32();
  return low | high << 32;
}

base::Result<void> RetryPolicy::validate() const {
  if (!std::isfinite(factor) || factor < 0) return base::fail("the back-off factor must be a finite number >= 0");
  if (initial.count() < 0 || max.count() < 0 || step.count() < 0 || jitter.count() < 0) {
    return base::fail("back-off durations must not be negative");
  }
  return {};
}

std::optional<Duration> Backoff::next_delay(ChaCha8Rng& rng) {
  if (handed_out_ >= policy_.limit) return std::nullopt;
  Duration previous = current_;

  // Growth in floating-point seconds, rounded to the nearest nanosecond; a
  // product beyond the range of a duration is capped like any other.
  Duration grown_from = previous + policy_.step;
  long double seconds = static_cast<long double>(grown_from.count()) / 1e9L;
  long double product_ns = seconds * static_cast<long double>(policy_.factor) * 1e9L;
  Duration grown = policy_.max;
  if (std::isfinite(static_cast<double>(product_ns)) && product_ns >= 0 &&
      product_ns < static_cast<long double>(policy_.max.count()) + 0.5L) {
    grown = Duration(std::llroundl(product_ns));
  }
  current_ = std::min(grown, policy_.max);
  ++handed_out_;

  Duration random_part(0);
  if (policy_.jitter.count() > 0) {
    std::uint64_t bits = rng.next_u64();
    random_part = Duration(static_cast<std::int64_t>(bits % static_cast<std::uint64_t>(policy_.jitter.count())));
  }
  return previous + random_part;
}

}  // namespace tavik
