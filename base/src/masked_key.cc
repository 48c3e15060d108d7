#include "base/masked_key.h"

#include <openssl/rand.h>

#include <cstring>

namespace base {

SecretBytes unmask_key_bytes(std::span<const std::uint8_t> bytes, std::uint8_t mask) {
  SecretBytes out(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<std::uint8_t>(bytes[i] ^ mask);
  return out;
}

namespace {
std::uint8_t random_mask() {
  std::uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    // The generator is seeded at start-up; a failure here means the process
    // cannot make keys at all, so it must not go on with a predictable mask.
    std::abort();
  }
  return static_cast<std::uint8_t>(value & 0xff);
}
}  // namespace

MaskedKey::MaskedKey(std::span<const std::uint8_t> key) : MaskedKey(key, random_mask()) {}

MaskedKey::MaskedKey(std::span<const std::uint8_t> key, std::uint8_t mask)
    : masked_(unmask_key_bytes(key, mask)), mask_(mask) {}

}  // namespace base
