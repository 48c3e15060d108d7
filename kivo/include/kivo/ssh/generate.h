// New SSH key pairs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace kivo::ssh {

// The key types that can be generated.
enum class KeyType { Ed25519, Rsa2048, Rsa4096 };

struct GeneratedKeyPair {
  std::string public_key;         // OpenSSH one-line form, with the comment
  base::SecretString private_key;  // OpenSSH private-key file text
};

// Generates a key of `type`: Ed25519 from 32 fresh random bytes, or RSA with
// a 2048- or 4096-bit modulus and the exponent 65537. In `comment` every CR
// and LF becomes a space and White_Space is trimmed at both ends; the result
// is the key's comment. With a non-empty `passphrase` the private key file
// is encrypted with it (aes256-ctr, bcrypt_pbkdf); without one, or with the
// empty passphrase, which that key derivation cannot take, it is written
// unencrypted, as OpenSSH does for an empty passphrase.
// Failures carry an SshKeyError of the kind GenerationFailed.
base::Result<GeneratedKeyPair> generate_ssh_key_pair(KeyType type, std::string_view comment,
                                                    const std::optional<base::SecretString>& passphrase);

}  // namespace kivo::ssh
