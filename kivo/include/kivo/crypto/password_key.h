// Keys derived from a password, for what is sealed under a password rather
// than under an account key (the export archive): Argon2id, version 19,
// over the password and a fresh random salt; the sealing itself is
// `encrypt_symmetric` or `SymmetricSealer` under the derived key.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "base/secret.h"

namespace kivo {

// The Argon2id cost.
struct PasswordKeyParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

// Fills `salt` from the system's random source; false when it fails.
[[nodiscard]] bool fill_password_salt(std::span<std::uint8_t> salt);

// A key of `key_length` bytes, Argon2id of `password` over `salt`. Error:
// Argon2's own message.
base::Result<base::SecretBytes> derive_password_key(const base::SecretString& password,
                                                    std::span<const std::uint8_t> salt,
                                                    const PasswordKeyParams& params, std::size_t key_length);

}  // namespace kivo
