// bcrypt_pbkdf: the key derivation of OpenSSH's private-key files.
//
// It stretches a passphrase with many rounds of bcrypt's expensive Blowfish
// key schedule, each over SHA-512 digests of the passphrase and of the salt
// with a block counter. Output bytes are spread over the blocks (byte i of
// block b lands at i * stride + b) so that every output byte costs all the
// rounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "base/secret.h"

namespace kivo::ssh {

// The most rounds accepted (OpenSSH writes 16 by default; 1024 already take
// seconds).
inline constexpr std::uint32_t kMaxRounds = 1024;

// `key_length` bytes derived from `passphrase` and `salt` in `rounds` rounds.
// Fails with "Invalid bcrypt_pbkdf parameters" for zero rounds, an empty
// passphrase or salt, a salt over 1 MiB, or a key length of 0 or over 1024,
// and with "bcrypt_pbkdf rounds N over the limit of 1024" above kMaxRounds.
base::Result<base::SecretBytes> bcrypt_pbkdf(std::span<const std::uint8_t> passphrase,
                                             std::span<const std::uint8_t> salt, std::uint32_t rounds,
                                             std::size_t key_length);

}  // namespace kivo::ssh
