#include "ostrel/kivo_common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <limits>

namespace ostrel::kivo_common {

base::Result<std::uint32_t> RandomSource::uniform(std::uint32_t low, std::uint32_t high) {
  const std::uint64_t range = static_cast<std::uint64_t>(high) - low;
  // Values at or above `limit` would favour the start of the range.
  const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % range);
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    if (auto filled = fill(b); !filled) return std::unexpected(std::move(filled.error()));
    const std::uint64_t x =
        (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
    if (x < limit) return low + static_cast<std::uint32_t>(x % range);
  }
}

base::Result<void> CryptoRandom::fill(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::fail("Random request too large");
  }
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    ERR_clear_error();
    return base::fail("The secure random source failed");
  }
  return {};
}

RandomSource& thread_random() {
  thread_local CryptoRandom random;
  return random;
}

}  // namespace ostrel::kivo_common
