// Uniform random draws for the generators.
//
// Every draw comes from a cryptographically secure source: OpenSSL's
// DRBG, which reseeds from the operating system. A draw from a range that does
// not divide 2^32 rejects the top remainder of the 32-bit values and draws
// again, so that every value of the range is equally likely.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace ostrel::kivo_common {

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // Fills `out` with random bytes.
  virtual base::Result<void> fill(std::span<std::uint8_t> out) = 0;

  // A uniform integer in [low, high). Requires low < high.
  base::Result<std::uint32_t> uniform(std::uint32_t low, std::uint32_t high);
};

// The operating system's secure source, through OpenSSL.
class CryptoRandom final : public RandomSource {
 public:
  base::Result<void> fill(std::span<std::uint8_t> out) override;
};

// The calling thread's generator.
RandomSource& thread_random();

}  // namespace ostrel::kivo_common
