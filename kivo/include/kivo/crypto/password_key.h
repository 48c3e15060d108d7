// Keys derived from a password, for what is sealed under a password rather
// than under an account key (the export archive): Argon2id, version 19,
// over the password and a fresh random salt; the sealing itself is
// `encrypt_symmetric` or `SymmetricSealer` under the derived key. And the
// password checks kept as Argon2id's encoded string (the SSH agent's lock).
#pragma once

#include <cstdint>
#include <span>
#include <string>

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

// The encoded string of Argon2id over `password` and `salt` with a hash of
// `hash_length` bytes ("$argon2id$v=19$m=<memory_kib>,t=<iterations>,
// p=<parallelism>$<salt>$<hash>", base64 without padding), which holds all a
// later check needs. Error: Argon2's own message.
base::Result<std::string> encode_password_hash(const base::SecretString& password,
                                               std::span<const std::uint8_t> salt,
                                               const PasswordKeyParams& params, std::size_t hash_length);

// Whether `password` matches an encoded string of `encode_password_hash`
// (under the cost and salt the string names); false for a string that is
// not one.
[[nodiscard]] bool verify_password_hash(const std::string& encoded, const base::SecretString& password);

}  // namespace kivo
