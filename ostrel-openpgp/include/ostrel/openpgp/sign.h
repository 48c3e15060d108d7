// Making signatures over data: hash choice per key, the signature version
// and type, and the hashed subpackets with the signature context notation
// (binds a signature to its purpose) and the salt notation (fresh random
// bytes in every signature of a key below version 6).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/openpgp/error.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/profile.h"

namespace ostrel::openpgp {

struct SigningContext {
  std::string value;
  bool critical = true;
};

// One signing request: built, filled, used once.
struct Signer {
  explicit Signer(ProfileRef p) : profile(std::move(p)), signing_time(local_time_now()) {}
  std::vector<const PrivateKey*> signing_keys;
  ProfileRef profile;
  std::optional<std::uint64_t> signing_time;  // when unset, read at signing
  std::optional<SigningContext> context;
  bool text = false;
  std::uint8_t data_mode = 'b';
};

// The configuration of one signature before it is made.
struct SignatureConfig {
  const KeyPart* key = nullptr;  // the part that signs
  std::uint8_t version = 4;
  std::uint8_t type = sigtype::kBinary;
  std::uint8_t hash_algorithm = hash::kSha512;
  std::uint32_t created = 0;
  std::optional<SigningContext> context;
  Bytes salt;           // version 6 signature salt
  Bytes notation_salt;  // the salt notation's value, below version 6
};

// One hash algorithm per key, in key order.
Expected<std::vector<std::uint8_t>, HashSelectionError> select_hash_algorithm(
    std::uint8_t default_hash, const std::vector<const Certificate*>& keys,
    const std::vector<const KeyPart*>& signing_parts, const std::optional<std::vector<std::uint8_t>>& candidates,
    CheckTime time, const Profile& profile);

Expected<SignatureConfig, SigningError> new_signature_config(const KeyPart& key, std::uint32_t signing_time, bool text,
                                                             std::uint8_t hash_algorithm,
                                                             const std::optional<SigningContext>& context);

// The hashed subpackets of a signature made with `config`.
std::vector<Subpacket> build_signature_subpackets(const SignatureConfig& config);

// The salt notation subpacket with `value`.
Subpacket salt_notation_subpacket(std::span<const std::uint8_t> value);

// Makes one signature over `data` (canonicalised first for text signatures).
Expected<SignaturePacket, SigningError> sign_with_config(const SignatureConfig& config, std::span<const std::uint8_t> data);

// The signatures of every key over `data`, in key order.
Expected<std::vector<SignaturePacket>, SigningError> make_detached_signatures(const Signer& signer,
                                                                              std::span<const std::uint8_t> data);
// The same, serialized binary or armored.
Expected<Bytes, SigningError> sign_detached(const Signer& signer, std::span<const std::uint8_t> data, bool binary);

}  // namespace ostrel::openpgp
