// The back-off between attempts after a 429 or 5xx answer, and the
// pseudo-random generator that spreads those waits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"

namespace tavik {

using Duration = std::chrono::nanoseconds;

// A ChaCha stream with 8 rounds, seeded with 32 bytes (stream 0, counter 0),
// handing out the keystream as little-endian 32-bit words in order.
class ChaCha8Rng {
 public:
  explicit ChaCha8Rng(std::span<const std::uint8_t, 32> seed);
  // Seeded with 32 bytes from the operating system's secure random source.
  static base::Result<ChaCha8Rng> from_os();

  std::uint32_t next_u32();
  // Two words, the first as the low half.
  std::uint64_t next_u64();

  // The keystream of `rounds` rounds; exposed so that the block function can
  // be checked against a 20-round implementation.
  static std::array<std::uint32_t, 16> block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                                             int rounds);

 private:
  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> buffer_{};
  std::size_t index_ = 16;
};

// Back-off settings: how many delays one send may obtain, how the delay
// grows, and the bound of the random addition.
struct RetryPolicy {
  std::uint64_t limit = 3;
  double factor = 2.0;
  Duration initial = std::chrono::seconds(1);
  Duration max = std::chrono::seconds(30);
  Duration step = std::chrono::seconds(0);
  Duration jitter = std::chrono::seconds(3);

  // 3 delays, factor 2.0, 1 s growing to at most 30 s, step 0, jitter below 3 s.
  static RetryPolicy client_default() { return {}; }
  // Refuses a negative or non-finite factor and negative durations.
  base::Result<void> validate() const;

  bool operator==(const RetryPolicy&) const = default;
};

// The running state of one send's back-off.
class Backoff {
 public:
  explicit Backoff(RetryPolicy policy) : policy_(policy), current_(policy.initial) {}

  // The next delay, or nothing once `limit` delays were handed out. The delay
  // handed out is the current one plus a random part below the jitter; the
  // growth, (current + step) x factor capped at the maximum, applies to the
  // next call.
  std::optional<Duration> next_delay(ChaCha8Rng& rng);

  std::uint64_t handed_out() const { return handed_out_; }

 private:
  RetryPolicy policy_;
  std::uint64_t handed_out_ = 0;
  Duration current_;
};

inline std::optional<Duration> backoff_next_delay(Backoff& state, ChaCha8Rng& rng) { return state.next_delay(rng); }

}  // namespace tavik
