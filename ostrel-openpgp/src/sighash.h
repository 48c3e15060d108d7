// What a signature hashes: the signed material (document, key, user ID,
// binding) followed by the signature's trailer, with a version 6 salt first.
#pragma once

#include "base/result.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/packet.h"

namespace ostrel::openpgp {

// The text with every line ending (CR LF, CR or LF) turned into CR LF.
Bytes canonical_text(std::span<const std::uint8_t> text);

// Material of signatures over keys.
Bytes key_material(const PublicKeyPacket& primary);
Bytes user_id_material(const PublicKeyPacket& primary, const UserIdEntry& uid);
Bytes binding_material(const PublicKeyPacket& primary, const PublicKeyPacket& subkey);

// Appends the trailer of `sig` (version, type, algorithms, hashed area and
// the final length block).
void append_trailer(Bytes& out, const SignaturePacket& sig);

// The digest of `sig` over `material` (bytes as signed; the caller
// canonicalises text). Fails for an unknown hash algorithm.
Result<Bytes> signature_digest(const SignaturePacket& sig, std::span<const std::uint8_t> material);

// Cryptographic check of `sig` by `signer` over `material`.
Result<void> verify_signature_over(const SignaturePacket& sig, const PublicKeyPacket& signer,
                                   std::span<const std::uint8_t> material);

// The same check for a signature over a key: one that passed is kept in
// `signer.verified` and not made again.
Result<void> verify_key_signature(const SignaturePacket& sig, const PublicKeyPacket& signer,
                                  std::span<const std::uint8_t> material);

// Completes `sig` (its hashed area already set): sets the quick-check bytes
// and the signature values.
Result<void> make_signature(SignaturePacket& sig, const KeyPart& signer, std::span<const std::uint8_t> material);

}  // namespace ostrel::openpgp
