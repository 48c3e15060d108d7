#include "features/local_key.h"

#include <openssl/sha.h>

#include "base/encoding.h"

namespace kivo::cli {

std::string key_fingerprint(std::span<const std::uint8_t> key) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(key.data(), key.size(), digest);
  std::string hex = base::hex_encode(std::span(digest, sizeof digest));
  return hex.substr(0, 4) + "..." + hex.substr(hex.size() - 4);
}

}  // namespace kivo::cli
