#include "base/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

#include "base/encoding.h"

namespace base {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  // The identifier is not a secret; should the generator fail, the
  // operating system's source still gives a unique one.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = hex_encode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace base
