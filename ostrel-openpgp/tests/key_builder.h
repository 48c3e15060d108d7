// Builds keys and signatures with chosen properties (times, flags,
// revocations, missing cross-signatures) for the validity tests.
#pragma once

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto.h"
#include "cursor.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/sign.h"
#include "sighash.h"

namespace ostrel::openpgp::testing_util {

// Generates real key material and signs with it, so the certificates built here hold genuine
// signatures whose times, flags and revocations the caller picks. A part from new_part goes into a
// KeyBuilder, whose steps describe each signature as a SigTemplate and have make_sig sign it over
// the material for that signature type. The steps append to one Certificate and return the
// builder, so the order of calls is the order of user IDs, sub-keys and signatures that tests
// later index. lock_part and make_gnu_dummy come last, because they remove the secret that signing
// needs.
inline KeyPart new_part(std::uint8_t version, std::uint8_t algorithm, std::uint32_t created, std::size_t bits = 0,
                        std::optional<Curve> curve = std::nullopt) {
  auto g = curve ? generate_ec_key_material(version, algorithm, *curve, created)
                 : generate_key_material(version, algorithm, created, bits);
  EXPECT_TRUE(g) << (g ? "" : g.error().message());
  KeyPart k;
  k.pub = std::move(g->pub);
  k.has_secret = true;
  k.material = std::move(g->secret);
  return k;
}

// Carries times as well as durations. A key expiration counts from the key's creation, so 1000 on
// a key created at 1700000000 means 1700001000.
inline Subpacket u32_sp(std::uint8_t type, std::uint32_t v, bool critical = false) {
  Subpacket sp{type, critical, {}};
  put_u32(sp.body, v);
  return sp;
}

// The critical mark belongs to the subpacket, while the human-readable mark is stored inside the
// notation, so the two can be set independently.
inline Subpacket notation_sp(std::string_view name, std::string_view value, bool critical, bool human = true) {
  Notation n;
  n.human_readable = human;
  n.name.assign(name.begin(), name.end());
  n.value.assign(value.begin(), value.end());
  return Subpacket{subpacket::kNotation, critical, encode_notation(n)};
}

// What a test signature is made of: the parts of its hashed area.
struct SigTemplate {
  std::uint8_t type = sigtype::kBinary;
  // Without a value the creation-time subpacket is left out altogether, which lets a test make a
  // signature that has no time.
  std::optional<std::uint32_t> created;
  std::uint8_t hash = hash::kSha256;
  std::vector<Subpacket> extra;  // after the creation time
  bool issuer = true;
};

// A signature by `signer` over `material` with the hashed area that signing uses.
inline SignaturePacket make_sig(const KeyPart& signer, const SigTemplate& sig_template,
                                std::span<const std::uint8_t> material) {
  SignaturePacket s;
  s.version = signer.pub.version;
  s.type = sig_template.type;
  s.algorithm = signer.pub.algorithm;
  s.hash_algorithm = sig_template.hash;
  // Version 6 signatures start their hash with a random salt whose length depends on the hash
  // algorithm. It must be in place before make_signature runs.
  if (s.version == 6) {
    s.salt.resize(signature_salt_length(sig_template.hash));
    EXPECT_TRUE(random_bytes(s.salt));
  }
  if (sig_template.created) s.hashed.push_back(u32_sp(subpacket::kCreationTime, *sig_template.created, true));
  for (const auto& sp : sig_template.extra) s.hashed.push_back(sp);
  if (sig_template.issuer) {
    Fingerprint fp = signer.fingerprint();
    // The body is one octet with the key version, followed by the fingerprint itself.
    Subpacket isp{subpacket::kIssuerFingerprint, false, {fp.version}};
    put(isp.body, fp.bytes);
    s.hashed.push_back(isp);
  }
  // The hashed area has to be encoded after the last subpacket is added and before signing, since
  // the signature covers the encoded bytes.
  s.encode_hashed();
  auto r = make_signature(s, signer, material);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return s;
}

inline Subpacket flags_sp(std::uint8_t flags) { return Subpacket{subpacket::kKeyFlags, true, {flags}}; }

// A certificate under construction.
class KeyBuilder {
 public:
  explicit KeyBuilder(KeyPart primary) { cert_.primary = std::move(primary); }
  // Version 6 keys take the newer Ed25519 identifier because the legacy one is refused for them;
  // other versions take the legacy one.
  static KeyBuilder ed25519(std::uint32_t created, std::uint8_t version = 4) {
    return KeyBuilder(new_part(version, version == 6 ? pk::kEd25519 : pk::kEdDsaLegacy, created));
  }

  // A user ID with a positive certification (flags certify and sign by default).
  KeyBuilder& user_id(std::string_view uid, std::uint32_t created, std::vector<Subpacket> extra = {},
                      std::uint8_t flags = keyflag::kCertify | keyflag::kSign) {
    UserIdEntry u;
    u.value.assign(uid.begin(), uid.end());
    // The flags follow the caller's subpackets, so in the finished signature the order is creation
    // time, extras, flags, issuer.
    extra.push_back(flags_sp(flags));
    u.signatures.push_back(
        make_sig(cert_.primary, {sigtype::kPositiveCertification, created, hash::kSha256, extra}, user_id_material(cert_.primary.pub, u)));
    cert_.user_ids.push_back(std::move(u));
    return *this;
  }
  // Signs the primary key alone, without a user ID, so flags and expiry can be given to a
  // certificate that has none.
  KeyBuilder& direct(std::uint32_t created, std::vector<Subpacket> extra = {},
                     std::uint8_t flags = keyflag::kCertify | keyflag::kSign) {
    extra.push_back(flags_sp(flags));
    cert_.direct_signatures.push_back(
        make_sig(cert_.primary, {sigtype::kDirectKey, created, hash::kSha256, extra}, key_material(cert_.primary.pub)));
    return *this;
  }
  // The revocation joins the direct signatures, and repeated calls add up. Without a reason no
  // reason subpacket is written, which is a case of its own and not the same as reason 0.
  KeyBuilder& revoke_key(std::uint32_t created, std::optional<std::uint8_t> reason) {
    std::vector<Subpacket> extra;
    if (reason) extra.push_back(Subpacket{subpacket::kReasonForRevocation, false, {*reason}});
    cert_.direct_signatures.push_back(
        make_sig(cert_.primary, {sigtype::kKeyRevocation, created, hash::kSha256, extra}, key_material(cert_.primary.pub)));
    return *this;
  }
  // A sub-key bound at `bound`; signing sub-keys get a cross-signature unless told not to.
  KeyBuilder& subkey(KeyPart sub, std::uint32_t bound, std::uint8_t flags, std::vector<Subpacket> extra = {},
                     bool cross_signature = true) {
    SubkeyEntry e;
    e.key = std::move(sub);
    // The binding and the cross-signature cover the same two public keys, so one buffer serves
    // both. It is built from e.key because sub has been moved from.
    Bytes material = binding_material(cert_.primary.pub, e.key.pub);
    extra.push_back(flags_sp(flags));
    // The sub-key signs first, with its own secret, and the result is embedded in the binding. It
    // must be there before the primary key signs, as the binding covers it.
    if ((flags & keyflag::kSign) && cross_signature) {
      SignaturePacket back = make_sig(e.key, {sigtype::kPrimaryKeyBinding, bound, hash::kSha256, {}}, material);
      extra.push_back(Subpacket{subpacket::kEmbeddedSignature, false, back.write()});
    }
    e.signatures.push_back(make_sig(cert_.primary, {sigtype::kSubkeyBinding, bound, hash::kSha256, extra}, material));
    cert_.subkeys.push_back(std::move(e));
    return *this;
  }
  // The index counts subkey calls from zero, and that sub-key must already have been added. The
  // revocation covers the same material as the binding it cancels.
  KeyBuilder& revoke_subkey(std::size_t index, std::uint32_t created, std::optional<std::uint8_t> reason) {
    auto& e = cert_.subkeys[index];
    std::vector<Subpacket> extra;
    if (reason) extra.push_back(Subpacket{subpacket::kReasonForRevocation, false, {*reason}});
    e.signatures.push_back(make_sig(cert_.primary, {sigtype::kSubkeyRevocation, created, hash::kSha256, extra},
                                    binding_material(cert_.primary.pub, e.key.pub)));
    return *this;
  }
  // Gives access to the certificate itself, so tests can change it in place, whereas private_key
  // and public_key hand out separate objects.
  Certificate& cert() { return cert_; }
  PrivateKey private_key() const { return PrivateKey(cert_.clone()); }
  PublicKey public_key() const { return PublicKey(cert_.public_only()); }

 private:
  Certificate cert_;
};

// Protects a part's secret with iterated S2K (SHA2-256) and AES-128 CFB, SHA-1 check.
inline void lock_part(KeyPart& part, std::string_view passphrase) {
  auto& pr = part.protection;
  pr.usage = 254;
  pr.symmetric = sym::kAes128;
  pr.s2k.type = S2k::Type::Iterated;
  pr.s2k.hash = hash::kSha256;
  // The fixed salt and IV make locking the same material with the same passphrase give the same
  // bytes.
  pr.s2k.salt.assign(8, 0x11);
  // This is the coded count: 96 stands for 65536 octets of hashed input.
  pr.s2k.count = 96;
  pr.iv.assign(16, 0x22);
  auto key = derive_s2k_key(pr.s2k, base::as_bytes(passphrase), 16);
  // The SHA-1 digest is appended before encryption, so unlocking can tell a wrong passphrase by a
  // digest that does not match. The part must still hold its secret here.
  Bytes plain = write_secret_material(part.pub, *part.material);
  Bytes check = *digest(hash::kSha1, plain);
  put(plain, check);
  pr.encrypted = *cfb_encrypt(pr.symmetric, key->span(), pr.iv, plain);
  // From here on the secret exists only in encrypted form.
  part.material.reset();
}

// Marks the secret as absent by means of GnuPG's S2K extension. has_secret stays as it was, so the
// part still counts as a secret key, just one with nothing to unlock.
inline void make_gnu_dummy(KeyPart& part) {
  part.protection = {};
  part.protection.usage = 254;
  part.protection.symmetric = 0;
  part.protection.s2k.type = S2k::Type::Gnu;
  part.protection.s2k.gnu_mode = 1;
  part.material.reset();
}

}  // namespace ostrel::openpgp::testing_util
