// Key generation: a primary key that certifies and signs and one sub-key
// that encrypts, with their self-signatures and the fixed preferences.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/openpgp/error.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/profile.h"

namespace ostrel::openpgp {

enum class KeyKind { Rsa = 0, EdDsaLegacy = 1, PostQuantum = 2 };

struct KeyGenerator {
  explicit KeyGenerator(ProfileRef p) : profile(std::move(p)), creation_time(std::uint32_t(local_time_now())) {}
  std::vector<std::string> user_ids;
  ProfileRef profile;
  std::uint32_t creation_time;
  KeyKind kind = KeyKind::EdDsaLegacy;
};

// The algorithms a kind stands for.
struct KeyAlgorithms {
  std::uint8_t version = 4;
  std::uint8_t primary = pk::kEdDsaLegacy;
  std::uint8_t subkey = pk::kEcdh;
  std::size_t rsa_bits = 4096;
};
KeyAlgorithms key_algorithms(KeyKind kind);

Expected<PrivateKey, KeyGenerationError> generate_key(const KeyGenerator& generator);
// Generation with explicit algorithms (for example version 6 with Ed25519
// and X25519), with the same self-signatures.
Expected<PrivateKey, KeyGenerationError> generate_key_with(const KeyGenerator& generator, const KeyAlgorithms& algorithms);

// The primary key's self-signatures (the direct-key signature of a version 6
// key, then one positive certification per user ID), added to `cert`.
Expected<void, SigningError> certify_primary_key(Certificate& cert, std::uint32_t created, const Profile& profile);
// The sub-key's binding signature, added to the sub-key's signatures.
Expected<void, SigningError> sign_subkey_binding(Certificate& cert, std::size_t subkey_index, std::uint32_t created,
                                                 std::uint8_t flags);

}  // namespace ostrel::openpgp
