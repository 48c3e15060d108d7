#include "base/masked_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {

SecretBytes unmask_key_bytes(std::span<const std::uint8_t> bytes, std::uint8_t mask) {
  SecretBytes out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i] ^ mask);
  return out;
}

namespace {
std::uint8_t random_mask() {
  // From the kernel's generator: one byte needs none of the library's
  // generator set-up, which a command that makes no keys would pay for.
  std::uint8_t value = 0;
  for (;;) {
    const ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno == EINTR) continue;
    // A failure here means the process cannot draw random bytes at all, so
    // it must not go on with a predictable mask.
    std::abort();
  }
}
}  // namespace

MaskedKey::MaskedKey(std::span<const std::uint8_t> key) : MaskedKey(key, random_mask()) {}

MaskedKey::MaskedKey(std::span<const std::uint8_t> key, std::uint8_t mask)
    : masked_(unmask_key_bytes(key, mask)), mask_(mask) {}

}  // namespace base
