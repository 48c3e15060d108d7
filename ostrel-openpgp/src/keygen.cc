/*
 * Builds a fresh OpenPGP certificate with its secret keys and signs it with its own primary key.
 * Control runs from generate_key through generate_key_with, which checks the request, makes both
 * key pairs, places them in a Certificate and then calls certify_primary_key and
 * sign_subkey_binding. These two fill a SignaturePacket, encode its hashed subpackets, sign over
 * the matching material and append the result to the certificate entry it covers. The primary key
 * must already hold its secret material by then, because it makes these signatures. Errors return
 * as values, and the half-built certificate in generate_key_with is dropped.
 */
#include "ostrel/openpgp/keygen.h"

#include <algorithm>

#include "base/encoding.h"
#include "crypto.h"
#include "cursor.h"
#include "ostrel/openpgp/sign.h"
#include "sighash.h"

namespace ostrel::openpgp {

namespace {

// The generator's fixed preference lists.
const std::vector<std::uint8_t> kPreferredSymmetric = {sym::kAes256, sym::kAes128};
// The order is written out unchanged in the preference subpacket, where OpenPGP reads the first
// entry as the most wanted. self_signature_hash uses this list only as a membership test.
const std::vector<std::uint8_t> kPreferredHash = {hash::kSha512, hash::kSha256};
const std::vector<std::uint8_t> kPreferredCompression = {compression::kUncompressed, compression::kZlib};
const std::vector<AeadCiphersuite> kPreferredAead = {
    {sym::kAes256, aead::kGcm}, {sym::kAes256, aead::kOcb}, {sym::kAes128, aead::kGcm}, {sym::kAes128, aead::kOcb}};

// The critical flag tells an implementation that does not know the subpacket type to treat the
// signature as invalid instead of skipping the subpacket, so it stays off unless a caller asks for
// it.
Subpacket bytes_subpacket(std::uint8_t type, Bytes body, bool critical = false) {
  return Subpacket{type, critical, std::move(body)};
}

Subpacket time_subpacket(std::uint32_t t) {
  Subpacket sp{subpacket::kCreationTime, true, {}};
  put_u32(sp.body, t);
  return sp;
}

// The hash of a self-signature: the generator's preferences against what
// the key type allows, with SHA2-512 as the preferred choice.
std::uint8_t self_signature_hash(const PublicKeyPacket& key, const Profile& profile) {
  // Ed448 swaps in a list of 512-bit hashes, and other keys may use whatever the profile lists.
  // Take a profile listing SHA2-512 and SHA2-256 with SHA2-256 as hash_algorithm: an Ed25519 key
  // gets SHA2-256, while for Ed448 only SHA2-512 is usable, so that is returned.
  std::vector<std::uint8_t> allowed = profile.preferred_hash_algorithms;
  if (key.algorithm == pk::kEd448) allowed = {hash::kSha512, hash::kSha3_512};
  std::vector<std::uint8_t> usable;
  // Walking the profile's list keeps the candidates in the profile's order, which decides the
  // result of usable.front() below.
  for (auto h : profile.preferred_hash_algorithms)
    if (std::find(kPreferredHash.begin(), kPreferredHash.end(), h) != kPreferredHash.end() &&
        std::find(allowed.begin(), allowed.end(), h) != allowed.end())
      usable.push_back(h);
  // With no overlap the key type's own list wins over the generator's preferences. SHA2-256 is
  // reached only when the profile lists no hashes and the key is not Ed448.
  if (usable.empty()) return allowed.empty() ? hash::kSha256 : allowed.front();
  if (std::find(usable.begin(), usable.end(), profile.hash_algorithm) != usable.end()) return profile.hash_algorithm;
  return usable.front();
}

// What varies between the self-signatures made here. The defaults describe a plain certification
// by a primary key that may certify and sign; certify_primary_key sets the first three members by
// position, so their order matters.
struct SelfSignature {
  std::uint8_t type = sigtype::kPositiveCertification;
  bool preferences = false;
  bool primary_user_id = false;
  std::uint8_t flags = keyflag::kCertify | keyflag::kSign;
  bool features = true;
};

// Makes one signature by the primary key over the given material, which must fit what.type: key
// material for a direct key signature, user ID material for a certification. Subpackets are
// emitted in the order they are pushed, so moving a push changes the signed bytes.
Expected<SignaturePacket, SigningError> make_self_signature(const KeyPart& primary, const SelfSignature& what,
                                                            std::uint32_t created, const Profile& profile,
                                                            std::span<const std::uint8_t> material) {
  std::uint8_t h = self_signature_hash(primary.pub, profile);
  auto config = new_signature_config(primary, created, false, h, std::nullopt);
  if (!config) return std::unexpected(config.error());
  bool aead = profile.aead_ciphersuite.has_value();
  std::uint8_t version = primary.pub.version;
  Fingerprint fp = primary.fingerprint();
  SignaturePacket sig;
  sig.version = version;
  sig.type = what.type;
  sig.algorithm = primary.pub.algorithm;
  sig.hash_algorithm = h;
  sig.salt = config->salt;
  sig.hashed.push_back(time_subpacket(created));
  if (what.preferences) sig.hashed.push_back(bytes_subpacket(subpacket::kPreferredSymmetric, kPreferredSymmetric));
  // Before version 6 a signature has no salt field, so the random salt travels as a notation
  // inside the hashed area. Version 6 uses sig.salt and names its issuer by fingerprint alone.
  if (version < 6) {
    KeyId id = fp.key_id();
    sig.hashed.push_back(bytes_subpacket(subpacket::kIssuerKeyId, Bytes(id.bytes.begin(), id.bytes.end())));
    sig.hashed.push_back(salt_notation_subpacket(config->notation_salt));
  }
  if (what.preferences) {
    sig.hashed.push_back(bytes_subpacket(subpacket::kPreferredHash, kPreferredHash));
    sig.hashed.push_back(bytes_subpacket(subpacket::kPreferredCompression, kPreferredCompression));
  }
  if (what.primary_user_id) sig.hashed.push_back(bytes_subpacket(subpacket::kPrimaryUserId, {1}));
  sig.hashed.push_back(bytes_subpacket(subpacket::kKeyFlags, {what.flags}, true));
  // Support for AEAD adds the 0x08 bit to 0x01, giving 0x09, and follows the same profile setting
  // that controls the ciphersuite list below.
  if (what.features) sig.hashed.push_back(bytes_subpacket(subpacket::kFeatures, {std::uint8_t(aead ? 0x09 : 0x01)}));
  // The body is the key version followed by the fingerprint, so a version 4 key with its 20-byte
  // SHA-1 gives 21 bytes. issuer_fingerprints splits it the same way when reading.
  Bytes issuer = {fp.version};
  put(issuer, fp.bytes);
  sig.hashed.push_back(bytes_subpacket(subpacket::kIssuerFingerprint, issuer, version == 6));
  if (what.preferences && aead) {
    Bytes list;
    // Ciphersuites are written as cipher and mode pairs, best first; the four entries become eight
    // octets.
    for (const auto& s : kPreferredAead) {
      list.push_back(s.symmetric);
      list.push_back(s.mode);
    }
    sig.hashed.push_back(bytes_subpacket(subpacket::kPreferredAeadCiphersuites, list));
  }
  // Must follow the last push to sig.hashed: SignaturePacket::write emits the encoded bytes, not
  // the list, so a subpacket added later would be missing from the output.
  sig.encode_hashed();
  if (auto r = make_signature(sig, primary, material); !r) {
    SigningError e;
    e.kind = SigningError::Kind::Sign;
    e.impl.message = r.error().message();
    return std::unexpected(e);
  }
  return sig;
}

KeyGenerationError gen_error(KeyGenerationError::Kind k, std::string message = {}) {
  KeyGenerationError e;
  e.kind = k;
  e.impl.message = std::move(message);
  return e;
}

}  // namespace

KeyAlgorithms key_algorithms(KeyKind kind) {
  switch (kind) {
    case KeyKind::Rsa: return {4, pk::kRsaEncryptSign, pk::kRsaEncryptSign, 4096};
    case KeyKind::EdDsaLegacy: return {4, pk::kEdDsaLegacy, pk::kEcdh, 0};
    case KeyKind::PostQuantum: return {6, 30, 35, 0};  // ML-DSA-65 with Ed25519, ML-KEM-768 with X25519
  }
  return {};
}

// Version 6 puts the preferences in one direct key signature and leaves them out of the
// certifications, while version 4 repeats them on each user ID. The first user ID is marked
// primary. On failure, signatures added before it stay in cert, so the caller should discard it.
Expected<void, SigningError> certify_primary_key(Certificate& cert, std::uint32_t created, const Profile& profile) {
  const KeyPart& primary = cert.primary;
  bool v6 = primary.pub.version == 6;
  if (v6) {
    SelfSignature direct{sigtype::kDirectKey, true, false};
    auto sig = make_self_signature(primary, direct, created, profile, key_material(primary.pub));
    if (!sig) return std::unexpected(sig.error());
    cert.direct_signatures.push_back(std::move(*sig));
  }
  for (std::size_t i = 0; i < cert.user_ids.size(); ++i) {
    SelfSignature what{sigtype::kPositiveCertification, !v6, i == 0};
    auto sig = make_self_signature(primary, what, created, profile, user_id_material(primary.pub, cert.user_ids[i]));
    if (!sig) return std::unexpected(sig.error());
    cert.user_ids[i].signatures.push_back(std::move(*sig));
  }
  return {};
}

// Binds the subkey at index to the primary key and appends the signature to that subkey. The index
// must be below cert.subkeys.size(), as it is not checked. The flags state what the subkey may be
// used for.
Expected<void, SigningError> sign_subkey_binding(Certificate& cert, std::size_t index, std::uint32_t created,
                                                 std::uint8_t flags) {
  const KeyPart& primary = cert.primary;
  SubkeyEntry& sub = cert.subkeys[index];
  std::uint8_t h = self_signature_hash(primary.pub, *shared_default_profile());
  auto config = new_signature_config(primary, created, false, h, std::nullopt);
  if (!config) return std::unexpected(config.error());
  Fingerprint fp = primary.fingerprint();
  SignaturePacket sig;
  sig.version = primary.pub.version;
  sig.type = sigtype::kSubkeyBinding;
  sig.algorithm = primary.pub.algorithm;
  sig.hash_algorithm = h;
  sig.salt = config->salt;
  sig.hashed.push_back(time_subpacket(created));
  if (sig.version < 6) {
    KeyId id = fp.key_id();
    sig.hashed.push_back(bytes_subpacket(subpacket::kIssuerKeyId, Bytes(id.bytes.begin(), id.bytes.end())));
    sig.hashed.push_back(salt_notation_subpacket(config->notation_salt));
  }
  sig.hashed.push_back(bytes_subpacket(subpacket::kKeyFlags, {flags}, true));
  Bytes issuer = {fp.version};
  put(issuer, fp.bytes);
  sig.hashed.push_back(bytes_subpacket(subpacket::kIssuerFingerprint, issuer, sig.version == 6));
  sig.encode_hashed();
  // The signature covers both public keys, primary first, which ties this subkey to this primary
  // and no other.
  Bytes material = binding_material(primary.pub, sub.key.pub);
  if (auto r = make_signature(sig, primary, material); !r) {
    SigningError e;
    e.kind = SigningError::Kind::Sign;
    e.impl.message = r.error().message();
    return std::unexpected(e);
  }
  sub.signatures.push_back(std::move(sig));
  return {};
}

Expected<PrivateKey, KeyGenerationError> generate_key(const KeyGenerator& generator) {
  return generate_key_with(generator, key_algorithms(generator.kind));
}

// Needs a non-null profile, which is dereferenced for signing. The cheap checks on user IDs and
// algorithms run before key generation, so a bad request costs no key making.
Expected<PrivateKey, KeyGenerationError> generate_key_with(const KeyGenerator& g, const KeyAlgorithms& a) {
  if (g.user_ids.empty()) return std::unexpected(gen_error(KeyGenerationError::Kind::NoUserId));
  Certificate cert;
  for (const auto& uid : g.user_ids) {
    if (!base::is_valid_utf8(uid)) {
      KeyGenerationError e = gen_error(KeyGenerationError::Kind::InvalidUserId);
      // The rejected ID is not valid UTF-8, so the error carries a lossy copy that can be shown as
      // text.
      e.user_id = UserIdError{UserIdError::Kind::InvalidCharacters, base::utf8_lossy(uid), {}};
      return std::unexpected(e);
    }
    UserIdEntry entry;
    entry.value.assign(uid.begin(), uid.end());
    cert.user_ids.push_back(std::move(entry));
  }
  auto supported = [](std::uint8_t algo) {
    switch (algo) {
      case pk::kRsaEncryptSign:
      case pk::kEdDsaLegacy:
      case pk::kEcdh:
      case pk::kEd25519:
      case pk::kEd448:
      case pk::kX25519:
      case pk::kX448: return true;
      default: return false;
    }
  };
  if (!supported(a.primary))
    return std::unexpected(gen_error(KeyGenerationError::Kind::PrimaryKeyPreparation,
                                     "unsupported algorithm " + public_key_algorithm_name(a.primary)));
  if (!supported(a.subkey))
    return std::unexpected(gen_error(KeyGenerationError::Kind::SubkeyGeneration,
                                     "unsupported algorithm " + public_key_algorithm_name(a.subkey)));
  // Version 6 keys must not use the legacy Curve25519 forms (RFC 9580): the
  // refusal names the curve as key validation would.
  auto legacy_in_v6 = [&](std::uint8_t algo) -> std::optional<std::string> {
    if (a.version != 6 || (algo != pk::kEdDsaLegacy && algo != pk::kEcdh)) return std::nullopt;
    KeyRequirementError e;
    e.kind = KeyRequirementError::Kind::MixedLegacyAlgorithms;
    e.curve = algo == pk::kEdDsaLegacy ? Curve::ed25519_legacy() : Curve::curve25519_legacy();
    return e.text();
  };
  // The primary is tested before the subkey, so when both are legacy forms the error reported is
  // PrimaryKeyPreparation.
  if (auto refused = legacy_in_v6(a.primary))
    return std::unexpected(gen_error(KeyGenerationError::Kind::PrimaryKeyPreparation, *refused));
  if (auto refused = legacy_in_v6(a.subkey))
    return std::unexpected(gen_error(KeyGenerationError::Kind::SubkeyGeneration, *refused));
  // Both keys share version and creation time, and the signatures below use that same time, so no
  // signature predates the key it covers. rsa_bits is 0 for kinds without RSA.
  auto primary = generate_key_material(a.version, a.primary, g.creation_time, a.rsa_bits);
  if (!primary) return std::unexpected(gen_error(KeyGenerationError::Kind::Generation, primary.error().message()));
  auto sub = generate_key_material(a.version, a.subkey, g.creation_time, a.rsa_bits);
  if (!sub) return std::unexpected(gen_error(KeyGenerationError::Kind::Generation, sub.error().message()));
  cert.primary.pub = std::move(primary->pub);
  cert.primary.has_secret = true;
  cert.primary.material = std::move(primary->secret);
  SubkeyEntry entry;
  entry.key.pub = std::move(sub->pub);
  entry.key.has_secret = true;
  entry.key.material = std::move(sub->secret);
  cert.subkeys.push_back(std::move(entry));
  // Wraps the signing error inside the generation error so that the caller keeps its cause.
  auto fail_signing = [](SigningError s) {
    KeyGenerationError e = gen_error(KeyGenerationError::Kind::Signing);
    e.signing = box(std::move(s));
    return std::unexpected(e);
  };
  // Index 0 is the single subkey pushed above. The binding gives it encryption use only, while the
  // primary keeps certify and sign.
  if (auto r = certify_primary_key(cert, g.creation_time, *g.profile); !r) return fail_signing(r.error());
  if (auto r = sign_subkey_binding(cert, 0, g.creation_time, keyflag::kEncryptCommunications | keyflag::kEncryptStorage);
      !r)
    return fail_signing(r.error());
  return PrivateKey(std::move(cert));
}

}  // namespace ostrel::openpgp
