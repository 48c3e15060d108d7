/*
 * Reads OpenPGP certificates from packets or armor, writes them back, unlocks their secret parts
 * with a passphrase, and decides which of their keys may sign, verify or encrypt at a given time.
 * Import runs through decode_certificate and Certificate::parse, which check packet structure and
 * verify no signature; private keys then go through unlock. The selection functions call
 * check_primary_key_validity first and then test subkeys against that primary, with check_over
 * pairing the cryptographic check with the profile and time checks. An empty CheckTime turns off
 * the creation and expiration tests. Selected keys and signatures are returned as pointers into
 * the certificate passed in, so it must outlive them unchanged.
 */
#include "ostrel/openpgp/key.h"

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "crypto.h"
#include "cursor.h"
#include "sighash.h"

namespace ostrel::openpgp {

// A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
// huge time; it is clamped to 0 instead.
std::uint64_t local_time_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : std::uint64_t(secs);
}

// Secret material is duplicated through its own clone(). A part that is locked or public has none,
// and its copy stays without it, so cloning never changes whether a part counts as unlocked.
KeyPart KeyPart::clone() const {
  KeyPart k;
  k.pub = pub;
  k.has_secret = has_secret;
  k.protection = protection;
  if (material) k.material = material->clone();
  return k;
}

// ---- certificates -------------------------------------------------------------

namespace {

// Turns one key packet into a KeyPart. The caller passes key packets only: any tag other than the
// two public ones is parsed as a secret key. For a secret packet, material may stay empty, which
// is how a part that still needs a passphrase is told from a usable one.
Result<KeyPart> key_part_of(const RawPacket& p) {
  KeyPart k;
  if (p.tag == tag::kPublicKey || p.tag == tag::kPublicSubkey) {
    std::size_t consumed = 0;
    k.pub = KIVO_TRY(PublicKeyPacket::parse(p.body, consumed));
    // The public parser stops where the key's fields end, so a longer body has to be refused here;
    // otherwise the extra bytes would be dropped silently.
    if (consumed != p.body.size()) return base::fail("Malformed packet: trailing bytes after public key");
    return k;
  }
  auto s = KIVO_TRY(SecretKeyPacket::parse(p.body));
  k.pub = std::move(s.pub);
  k.has_secret = true;
  k.protection = std::move(s.protection);
  k.material = std::move(s.material);
  return k;
}

// The packet tag follows from has_secret and from the position in the certificate, not from how
// the key was first read. A certificate made by public_only() therefore comes out with public tags
// throughout.
void write_part(Bytes& out, const KeyPart& k, bool primary) {
  if (!k.has_secret) {
    write_packet(out, primary ? tag::kPublicKey : tag::kPublicSubkey, k.pub.raw);
    return;
  }
  SecretKeyPacket s;
  s.pub = k.pub;
  s.protection = k.protection;
  if (k.material) s.material = k.material->clone();
  Bytes body = s.write();
  write_packet(out, primary ? tag::kSecretKey : tag::kSecretSubkey, body);
  // The serialized body may hold unprotected secret numbers, so this temporary is wiped once it is
  // copied into `out`. The bytes in `out` belong to the caller.
  base::secure_zero(body.data(), body.size());
}

}  // namespace

// Groups a flat packet sequence into a certificate in one pass. Signatures are filed by position
// alone, without looking at their type or issuer, so an entry can hold signatures made by other
// keys or of an unfitting type; the selection functions filter them later. Exactly one primary key
// is accepted, and it must precede every user ID, subkey and signature.
Result<Certificate> Certificate::parse(std::span<const std::uint8_t> data) {
  auto packets = KIVO_TRY(read_packets(data));
  Certificate c;
  bool have_primary = false;
  // Remembers which kind of packet was last opened, because a signature belongs to the nearest one
  // before it. For primary, signature, user ID, signature, subkey, signature, the three signatures
  // land in direct_signatures, in user_ids.back() and in subkeys.back(). The state is changed only
  // after the entry is pushed, so back() always has an element.
  enum class At { Primary, UserId, Subkey } at = At::Primary;
  for (const auto& p : packets) {
    switch (p.tag) {
      case tag::kPublicKey:
      case tag::kSecretKey:
        if (have_primary) return std::unexpected(base::Error::of(KeyOperationError{KeyOperationError::Kind::DecodeMultipleKeys}, "Multiple keys found in the input"));
        c.primary = KIVO_TRY(key_part_of(p));
        have_primary = true;
        at = At::Primary;
        break;
      case tag::kPublicSubkey:
      case tag::kSecretSubkey: {
        if (!have_primary) return base::fail("Malformed key: sub-key before the primary key");
        SubkeyEntry s;
        s.key = KIVO_TRY(key_part_of(p));
        c.subkeys.push_back(std::move(s));
        at = At::Subkey;
        break;
      }
      case tag::kUserId:
      case tag::kUserAttribute: {
        if (!have_primary) return base::fail("Malformed key: user ID before the primary key");
        UserIdEntry u;
        u.value = p.body;
        u.attribute = p.tag == tag::kUserAttribute;
        c.user_ids.push_back(std::move(u));
        at = At::UserId;
        break;
      }
      case tag::kSignature: {
        if (!have_primary) return base::fail("Malformed key: signature before the primary key");
        auto sig = KIVO_TRY(SignaturePacket::parse(p.body));
        if (at == At::Primary) c.direct_signatures.push_back(std::move(sig));
        else if (at == At::UserId) c.user_ids.back().signatures.push_back(std::move(sig));
        else c.subkeys.back().signatures.push_back(std::move(sig));
        break;
      }
      // These packets are skipped and not stored, so write() does not reproduce them. They also
      // leave the position as it is: a signature after a trust packet still goes to the same
      // owner.
      case tag::kTrust:
      case tag::kMarker:
      case tag::kPadding: break;
      default:
        return base::fail("Malformed key: unexpected packet of tag " + std::to_string(p.tag));
    }
  }
  if (!have_primary) return std::unexpected(base::Error::of(KeyOperationError{KeyOperationError::Kind::DecodeNotFound}, "Failed to find OpenPGP key"));
  return c;
}

// Emits the order that parse() relies on: each owner is followed at once by its own signatures.
// Writing a signature anywhere else would attach it to a different owner on the next read. User
// IDs all come before subkeys, even if the input mixed them.
Bytes Certificate::write() const {
  Bytes out;
  write_part(out, primary, true);
  for (const auto& s : direct_signatures) write_packet(out, tag::kSignature, s.write());
  for (const auto& u : user_ids) {
    write_packet(out, u.attribute ? tag::kUserAttribute : tag::kUserId, u.value);
    for (const auto& s : u.signatures) write_packet(out, tag::kSignature, s.write());
  }
  for (const auto& k : subkeys) {
    write_part(out, k.key, false);
    for (const auto& s : k.signatures) write_packet(out, tag::kSignature, s.write());
  }
  return out;
}

Certificate Certificate::clone() const {
  Certificate c;
  c.primary = primary.clone();
  c.direct_signatures = direct_signatures;
  c.user_ids = user_ids;
  for (const auto& s : subkeys) c.subkeys.push_back(SubkeyEntry{s.key.clone(), s.signatures});
  return c;
}

// Copies only the public half of each key part and leaves the other fields at their defaults, so
// neither secret material nor its encrypted form gets into the result. User IDs and signatures are
// kept in full, since the validity checks need them.
Certificate Certificate::public_only() const {
  Certificate c;
  c.primary.pub = primary.pub;
  c.direct_signatures = direct_signatures;
  c.user_ids = user_ids;
  for (const auto& s : subkeys) {
    SubkeyEntry e;
    e.key.pub = s.key.pub;
    e.signatures = s.signatures;
    c.subkeys.push_back(std::move(e));
  }
  return c;
}

// True for locked and dummy parts too, as it looks at the packet kind and not at whether material
// is available.
bool Certificate::has_secrets() const {
  if (primary.has_secret) return true;
  for (const auto& s : subkeys)
    if (s.key.has_secret) return true;
  return false;
}

// ---- import and export ----------------------------------------------------------

namespace {

// Keeps a specific error that Certificate::parse attached, such as DecodeMultipleKeys or
// DecodeNotFound, and wraps anything else as a general Decode error with its message.
KeyOperationError decode_error(const base::Error& e) {
  if (const auto* k = e.payload<KeyOperationError>()) return *k;
  KeyOperationError out;
  out.kind = KeyOperationError::Kind::Decode;
  out.impl.message = e.message();
  return out;
}

Expected<Certificate, KeyOperationError> decode_certificate(std::span<const std::uint8_t> data, DataEncoding encoding) {
  Bytes unarmored;
  // This view refers either to the caller's data or to `unarmored`, so the buffer has to live,
  // unwiped, until parsing is done.
  std::span<const std::uint8_t> packets = data;
  if (resolve_data_encoding(data, encoding) == DataEncoding::Armored) {
    auto body = unarmor(data, std::nullopt);
    if (!body) {
      KeyOperationError e;
      e.kind = KeyOperationError::Kind::Decode;
      e.impl.message = body.error().text();
      return std::unexpected(e);
    }
    unarmored = std::move(*body);
    packets = unarmored;
  }
  auto cert = Certificate::parse(packets);
  // Wiped before the result is examined, so a failed parse clears the decoded key bytes as well.
  // For binary input the buffer is empty and this does nothing; the caller's own data is not
  // touched.
  base::secure_zero(unarmored.data(), unarmored.size());
  if (!cert) return std::unexpected(decode_error(cert.error()));
  return std::move(*cert);
}

KeyOperationError key_op(KeyOperationError::Kind k) {
  KeyOperationError e;
  e.kind = k;
  return e;
}

// The sum is kept modulo 65536. For example, 300 bytes of 0xFF add up to 76500, which is returned
// as 10964.
std::uint16_t sum16(std::span<const std::uint8_t> data) {
  std::uint32_t s = 0;
  for (auto b : data) s += b;
  return std::uint16_t(s);
}

// Which protection a part had, for the public-parts check.
enum class Protection { Plain, Aead, GnuDummy, Other };

// The order of the tests matters. A part without a secret packet, or with usage 0, counts as
// Plain. A GNU dummy is recognized before the usage octet is compared, so it is never reported as
// Aead or Other. Unlocking fills in material but leaves `protection` alone, so the answer stays
// the same afterwards.
Protection protection_of(const KeyPart& k) {
  if (!k.has_secret || k.protection.usage == 0) return Protection::Plain;
  if (k.protection.s2k.is_gnu_dummy()) return Protection::GnuDummy;
  if (k.protection.usage == 253) return Protection::Aead;
  return Protection::Other;
}

// Checks that decrypted secret numbers belong to the public numbers stored beside them. It needs
// material, so it must run after decryption. A comparison that could not be carried out and one
// that found a mismatch are reported as different errors.
Expected<void, PublicPartsError> examine_public_parts(const KeyPart& k) {
  PublicPartsError e;
  if (!k.material) {
    e.kind = PublicPartsError::Kind::ValidatePublicPartsOnLocked;
    return std::unexpected(e);
  }
  auto same = secret_matches_public(k.pub, *k.material);
  if (!same) {
    e.kind = PublicPartsError::Kind::PublicParamsConversionFailed;
    e.impl.message = same.error().message();
    return std::unexpected(e);
  }
  if (!*same) {
    e.kind = PublicPartsError::Kind::ValidatePublicPartsFailed;
    return std::unexpected(e);
  }
  return {};
}

// Unlocking, shared by both imports. In the unlocked mode the passphrase is
// empty and locked parts are refused before this runs.
Expected<PrivateKey, KeyOperationError> unlock(Certificate cert, std::span<const std::uint8_t> passphrase, bool locked_mode) {
  // In this mode every part must come with a secret packet and without material. The loops are
  // separate so that an already unlocked subkey is reported before a public-only one, wherever the
  // two stand in the certificate.
  if (locked_mode) {
    if (!cert.primary.has_secret || cert.primary.material) {
      KeyOperationError e = key_op(KeyOperationError::Kind::ExpectLocked);
      e.lock = LockError{LockError::Kind::PrimaryKeyUnlocked};
      return std::unexpected(e);
    }
    for (const auto& s : cert.subkeys) {
      if (s.key.has_secret && s.key.material) {
        KeyOperationError e = key_op(KeyOperationError::Kind::ExpectLocked);
        e.lock = LockError{LockError::Kind::SubkeyUnlocked, s.key.key_id()};
        return std::unexpected(e);
      }
    }
    for (const auto& s : cert.subkeys) {
      if (!s.key.has_secret) {
        KeyOperationError e = key_op(KeyOperationError::Kind::ExpectLocked);
        e.lock = LockError{LockError::Kind::NoPublicSubkeys};
        return std::unexpected(e);
      }
    }
  }
  Protection primary_protection = protection_of(cert.primary);
  if (primary_protection != Protection::Plain) {
    // Refuses a key in which no part holds a secret. A single subkey that is not a dummy is enough
    // to continue, which admits the common layout of an offline primary with usable subkeys. A
    // dummy primary without subkeys is refused, since the loop then leaves the flag set.
    bool all_dummy = cert.primary.is_gnu_dummy();
    for (const auto& s : cert.subkeys) all_dummy = all_dummy && s.key.has_secret && s.key.is_gnu_dummy();
    if (all_dummy) {
      KeyValidationError v;
      v.kind = KeyValidationError::Kind::NoSecretKeyMaterial;
      v.key_id = cert.primary.key_id();
      KeyOperationError e = key_op(KeyOperationError::Kind::KeyValidation);
      e.key_validation = box(std::move(v));
      return std::unexpected(e);
    }
  }
  // The tag passed on must be that of the secret packet the part came from, because the AEAD form
  // mixes it into its key and its authenticated data. Subkeys therefore use kSecretSubkey below.
  if (cert.primary.is_locked()) {
    auto m = decrypt_secret_part(cert.primary, tag::kSecretKey, passphrase);
    if (!m) {
      KeyOperationError e = key_op(KeyOperationError::Kind::Unlock);
      e.key_id = cert.primary.key_id();
      e.impl.message = m.error().message();
      return std::unexpected(e);
    }
    cert.primary.material = std::move(*m);
  }
  // Indexed like cert.subkeys. An entry becomes true only for a subkey decrypted in this call from
  // a form other than AEAD; the dummy-primary case below uses it to choose which subkeys to
  // compare with their public numbers.
  std::vector<bool> decrypted_non_aead(cert.subkeys.size(), false);
  for (std::size_t i = 0; i < cert.subkeys.size(); ++i) {
    auto& k = cert.subkeys[i].key;
    if (!k.is_locked()) continue;
    auto m = decrypt_secret_part(k, tag::kSecretSubkey, passphrase);
    if (!m) {
      KeyOperationError e = key_op(KeyOperationError::Kind::Unlock);
      e.key_id = k.key_id();
      e.impl.message = m.error().message();
      return std::unexpected(e);
    }
    k.material = std::move(*m);
    decrypted_non_aead[i] = k.protection.usage != 253;
  }
  auto parts_failed = [](PublicPartsError p) {
    KeyOperationError e = key_op(KeyOperationError::Kind::ValidatePublicParts);
    e.public_parts = std::move(p);
    return std::unexpected(e);
  };
  switch (primary_protection) {
    case Protection::Plain:
    case Protection::Aead: break;
    // A dummy primary has no secret numbers to compare, so the check moves to the subkeys. This
    // has to come after they are decrypted: select_signing_key rejects parts without material in a
    // certificate that has secrets. No time is given, so an expired signing subkey does not
    // prevent the import.
    case Protection::GnuDummy: {
      auto sel = select_signing_key(cert, std::nullopt, std::nullopt, SigningUse::Signing, *shared_default_profile());
      if (!sel) {
        PublicPartsError p;
        p.kind = PublicPartsError::Kind::NoSigningKey;
        p.key_validation = box(sel.error());
        return parts_failed(std::move(p));
      }
      for (std::size_t i = 0; i < cert.subkeys.size(); ++i) {
        if (!decrypted_non_aead[i]) continue;
        if (auto r = examine_public_parts(cert.subkeys[i].key); !r) return parts_failed(r.error());
      }
      break;
    }
    case Protection::Other:
      if (auto r = examine_public_parts(cert.primary); !r) return parts_failed(r.error());
      break;
  }
  return PrivateKey(std::move(cert));
}

}  // namespace

// Decrypts one protected key part and returns its material without storing it; unlock does that.
// The S2K turns the passphrase into a key as long as the cipher needs, and the usage octet then
// chooses between the AEAD form and the older CFB forms, which differ in the check value at the
// end of the plaintext.
Result<SecretKeyMaterial> decrypt_secret_part(const KeyPart& part, std::uint8_t packet_tag,
                                              std::span<const std::uint8_t> passphrase) {
  const auto& pr = part.protection;
  if (pr.s2k.type == S2k::Type::Gnu) return base::fail("The key part has no secret key material (GNU extension)");
  // A size of 0 is how an unknown cipher shows up. It has to stop here, before a key of no length
  // is derived.
  std::size_t key_size = cipher_key_size(pr.symmetric);
  if (key_size == 0) return base::fail("Unsupported symmetric algorithm " + symmetric_algorithm_name(pr.symmetric));
  auto key = KIVO_TRY(derive_s2k_key(pr.s2k, passphrase, key_size));
  if (pr.usage == 253) {
    // The packet type octet in its new-format encoding. With the standard tags 5 and 7 it is 0xC5
    // for a primary key and 0xC7 for a subkey, so the encrypted secret of one cannot be opened as
    // the other.
    std::uint8_t type = std::uint8_t(0xC0 | packet_tag);
    Bytes info = {type, part.pub.version, pr.symmetric, pr.aead_mode};
    // The S2K output is not used as the key directly. HKDF derives a separate one from it, bound
    // to the packet type, key version, cipher and mode, so a change to any of these gives a
    // different key and decryption fails.
    auto kek = KIVO_TRY(hkdf_sha256(key.span(), {}, info, key_size));
    // The whole public key is authenticated along with the secret. If any public byte was altered,
    // decryption fails even with the right passphrase. The CFB forms below have no such tie, which
    // is why unlock has examine_public_parts.
    Bytes ad = {type};
    put(ad, part.pub.raw);
    auto plain = aead_decrypt(pr.symmetric, pr.aead_mode, kek.span(), pr.iv, ad, pr.encrypted);
    if (!plain) return base::fail("Failed to decrypt secret key material (wrong passphrase?): " + plain.error().message());
    return parse_secret_material(part.pub, plain->span());
  }
  auto plain = KIVO_TRY(cfb_decrypt(pr.symmetric, key.span(), pr.iv, pr.encrypted));
  std::span<const std::uint8_t> body;
  // Usage 254 ends the plaintext with a SHA-1 digest of what comes before it. A plaintext of 52
  // bytes splits into 32 bytes of key fields and 20 of digest. The size test comes first because
  // the subtraction would otherwise wrap around.
  if (pr.usage == 254) {
    if (plain.size() < 20) return base::fail("Secret key material too short");
    body = plain.span().first(plain.size() - 20);
    auto want = KIVO_TRY(digest(hash::kSha1, body));
    if (CRYPTO_memcmp(want.data(), plain.data() + body.size(), 20) != 0)
      return base::fail("Secret key checksum mismatch (wrong passphrase?)");
  } else {
    if (plain.size() < 2) return base::fail("Secret key material too short");
    body = plain.span().first(plain.size() - 2);
    // The other forms end in a big-endian sum of the preceding bytes. Fields 00 FF 02 add up to
    // 257, so the last two bytes must be 01 01.
    std::uint16_t want = std::uint16_t((plain[body.size()] << 8) | plain[body.size() + 1]);
    if (sum16(body) != want) return base::fail("Secret key checksum mismatch (wrong passphrase?)");
  }
  // CFB decrypts under any key without an error, and a 16-bit sum matches by chance about once in
  // 65536 tries. Garbage can therefore get this far, so a parse failure is reported as a possible
  // wrong passphrase too.
  auto m = parse_secret_material(part.pub, body);
  if (!m) return base::fail("Invalid secret key material (wrong passphrase?)");
  return m;
}

// Accepts a private key as input as well: public_only() drops the secret parts, so the result is
// public either way.
Expected<PublicKey, KeyOperationError> import_public_key(std::span<const std::uint8_t> data, DataEncoding encoding) {
  auto cert = decode_certificate(data, encoding);
  if (!cert) return std::unexpected(cert.error());
  return PublicKey(cert->public_only());
}

// Takes only keys that need no passphrase. One locked subkey is enough to refuse the whole key, so
// a caller that gets Locked should turn to import_and_unlock_private_key. That function in turn
// refuses keys that are already unlocked.
Expected<PrivateKey, KeyOperationError> import_private_key(std::span<const std::uint8_t> data, DataEncoding encoding) {
  auto cert = decode_certificate(data, encoding);
  if (!cert) return std::unexpected(cert.error());
  if (!cert->primary.has_secret) {
    KeyOperationError e = key_op(KeyOperationError::Kind::Decode);
    e.impl.message = "The key has no secret key packet";
    return std::unexpected(e);
  }
  if (cert->primary.is_locked()) return std::unexpected(key_op(KeyOperationError::Kind::Locked));
  for (const auto& s : cert->subkeys)
    if (s.key.is_locked()) return std::unexpected(key_op(KeyOperationError::Kind::Locked));
  return unlock(std::move(*cert), {}, false);
}

Expected<PrivateKey, KeyOperationError> import_and_unlock_private_key(std::span<const std::uint8_t> data,
                                                                      std::span<const std::uint8_t> passphrase,
                                                                      DataEncoding encoding) {
  auto cert = decode_certificate(data, encoding);
  if (!cert) return std::unexpected(cert.error());
  base::SecretBytes pass(passphrase);  // our copy, zeroed when this returns
  return unlock(std::move(*cert), pass.span(), true);
}

PublicKey public_key_of(const PrivateKey& key) { return PublicKey(key.cert().public_only()); }

namespace {
// `secret` only picks the armor header. Which packets are written depends on the certificate
// itself, so the caller must pass one that matches the flag.
Bytes export_bytes(const Certificate& c, bool secret, ExportForm form) {
  Bytes packets = c.write();
  if (form == ExportForm::Binary) return packets;
  std::string text = armor_block(packets, secret ? ArmorBlockType::private_key() : ArmorBlockType::public_key(),
                                 c.version() != 6);
  base::secure_zero(packets.data(), packets.size());
  return Bytes(text.begin(), text.end());
}
}  // namespace

Expected<Bytes, KeyOperationError> export_private_key(const PrivateKey& key, ExportForm form) {
  return export_bytes(key.cert(), true, form);
}

Expected<Bytes, KeyOperationError> export_public_key(const PublicKey& key, ExportForm form) {
  return export_bytes(key.cert(), false, form);
}

// ---- validity -------------------------------------------------------------------

namespace {

using SVE = SignatureValidityError;
using SCE = SelfCertificationError;
using KVE = KeyValidationError;
using KRE = KeyRequirementError;

SVE sve(SVE::Kind k) {
  SVE e;
  e.kind = k;
  return e;
}
SVE verification_error(const base::Error& err) {
  SVE e = sve(SVE::Kind::Verification);
  e.impl.message = err.message();
  return e;
}
SVE future_signature(std::uint64_t created) {
  SVE e = sve(SVE::Kind::FutureSignature);
  e.creation = created;
  return e;
}
SCE invalid_signature(SVE inner) {
  SCE e;
  e.kind = SCE::Kind::InvalidSignature;
  e.signature = std::move(inner);
  return e;
}
// The error holds its own copy of the signature, so it stays valid after the certificate it came
// from is gone.
SCE revoked(const SignaturePacket& sig) {
  SCE e;
  e.kind = SCE::Kind::Revoked;
  e.revocation = std::make_shared<const SignaturePacket>(sig);
  return e;
}

bool is_revocation(std::uint8_t t) {
  return t == sigtype::kKeyRevocation || t == sigtype::kSubkeyRevocation || t == sigtype::kCertificationRevocation;
}

bool is_certification(std::uint8_t t) {
  return t == sigtype::kGenericCertification || t == sigtype::kPersonaCertification ||
         t == sigtype::kCasualCertification || t == sigtype::kPositiveCertification;
}

// Crypto check and validity check of one signature over `material`.
Expected<void, SVE> check_over(const SignaturePacket& sig, const PublicKeyPacket& signer,
                               std::span<const std::uint8_t> material, CheckTime time, const Profile& profile) {
  // The signature is verified first, so an error about dates, hashes or notations is reported only
  // for one that the signer really made.
  if (auto r = verify_key_signature(sig, signer, material); !r) return std::unexpected(verification_error(r.error()));
  return check_signature_validity(time, sig, profile);
}

// Algorithms outside the list are refused, so a new one has to be added here before any key of its
// kind can be selected. Numbers 1 and 20 appear both here and in can_encrypt; for those, the key
// flags decide the use.
bool can_sign(std::uint8_t a) {
  switch (a) {
    case 1: case 3: case 17: case 19: case 20: case 22: case 27: case 28:
    case 30: case 31: case 32: case 33: case 34: return true;
    default: return false;
  }
}
bool can_encrypt(std::uint8_t a) {
  switch (a) {
    case 1: case 2: case 16: case 18: case 20: case 21: case 25: case 26: case 35: case 36: return true;
    default: return false;
  }
}
bool is_post_quantum(std::uint8_t a) { return a >= 30 && a <= 36; }

// Lifetime of a key part at `time`, with the expiration its certifying signature sets.
Expected<void, SCE> check_lifetime(const PublicKeyPacket& key, const SignaturePacket* cert, CheckTime time) {
  // Without a time there is nothing to compare, and the key passes whatever its dates are.
  if (!time) return {};
  if (*time < key.created) {
    SCE e;
    e.kind = SCE::Kind::FutureKey;
    e.date = *time;
    e.creation = key.created;
    return std::unexpected(e);
  }
  if (cert) {
    auto period = cert->key_expiration_period();
    // A period of 0 means no expiration. The period counts from the creation of the key, not of
    // the signature, and the last second is still valid: created 1000 with period 500 passes at
    // 1500 and fails at 1501. The sum is made in 64 bits because 4000000000 + 500000000 would wrap
    // in 32.
    if (period && *period != 0 && std::uint64_t(key.created) + *period < *time) {
      SCE e;
      e.kind = SCE::Kind::ExpiredKey;
      e.date = *time;
      e.creation = key.created;
      e.expiration = std::uint64_t(key.created) + *period;
      return std::unexpected(e);
    }
  }
  return {};
}

// A revocation among `sigs` of type `type`, issued by the primary key, that
// revokes the thing certified by `chosen`.
const SignaturePacket* find_revocation(const std::vector<SignaturePacket>& sigs, std::uint8_t type,
                                       const PublicKeyPacket& primary, std::span<const std::uint8_t> material,
                                       const SignaturePacket& chosen, CheckTime time, const Profile& profile) {
  // Hard revocations come first and are checked without a time. They apply whatever their date,
  // even if they were made before `chosen` or after the time asked about, since a compromised key
  // cannot be trusted for any period.
  for (const auto& s : sigs) {
    if (s.type != type || !signature_issued_by(s, primary) || !s.is_hard_revocation()) continue;
    if (check_over(s, primary, material, std::nullopt, profile)) return &s;
  }
  // Other revocations count only if they are not older than `chosen`, so a newer self-signature
  // restores the key. With `chosen` made at 300, a revocation from 200 is ignored and one from 300
  // applies. Here the time is passed on, so a revocation dated after it has no effect yet.
  std::uint32_t chosen_created = chosen.creation_time().value_or(0);
  for (const auto& s : sigs) {
    if (s.type != type || !signature_issued_by(s, primary)) continue;
    auto created = s.creation_time();
    if (!created || *created < chosen_created) continue;
    if (check_over(s, primary, material, time, profile)) return &s;
  }
  return nullptr;
}

KVE requirement_error(KVE::Kind kind, KeyId id, KRE reason) {
  KVE e;
  e.kind = kind;
  e.key_id = id;
  e.requirement = std::move(reason);
  return e;
}

}  // namespace

// Compares only what the signature says about its issuer; it proves nothing by itself, so callers
// follow it with check_over. It serves to pass over other people's signatures quietly, without
// adding them to the error lists. Either a fingerprint or a key ID is enough, and a signature that
// names no issuer does not match.
bool signature_issued_by(const SignaturePacket& sig, const PublicKeyPacket& key) {
  Fingerprint fp = key.fingerprint();
  for (const auto& f : sig.issuer_fingerprints())
    if (f == fp) return true;
  KeyId id = fp.key_id();
  for (const auto& k : sig.issuer_key_ids())
    if (k == id) return true;
  return false;
}

// Tests everything about a signature except the cryptography: support, hash, critical notations,
// then dates. Callers must verify it separately.
Expected<void, SVE> check_signature_validity(CheckTime time, const SignaturePacket& sig, const Profile& profile) {
  if (!sig.supported()) return std::unexpected(sve(SVE::Kind::ConfigAccess));
  if (profile.rejected_hash_algorithms.contains(sig.hash_algorithm)) {
    SVE e = sve(SVE::Kind::InvalidHash);
    e.value = sig.hash_algorithm;
    return std::unexpected(e);
  }
  // A critical notation demands that the reader understand it, so one that cannot be parsed or is
  // not on the profile's list makes the whole signature invalid. Notations that are not critical
  // are ignored. The list is matched against the raw name bytes.
  for (const auto& sp : sig.hashed) {
    if (sp.type != subpacket::kNotation || !sp.critical) continue;
    auto n = parse_notation(sp);
    std::string name = n ? n->name_text() : std::string();
    if (!n || !profile.accepted_critical_notations.contains(std::string(n->name.begin(), n->name.end()))) {
      SVE e = sve(SVE::Kind::CriticalNotation);
      e.name = name;
      return std::unexpected(e);
    }
  }
  if (time) {
    auto created = sig.creation_time();
    if (!created) return std::unexpected(sve(SVE::Kind::NoCreationTime));
    if (*time < *created) return std::unexpected(future_signature(*created));
    auto period = sig.expiration_period();
    // The period counts from the signature's own creation, and 0 means that it does not expire.
    // The final second is still accepted, as in check_lifetime.
    if (period && *period != 0 && std::uint64_t(*created) + *period < *time) {
      SVE e = sve(SVE::Kind::Expired);
      e.date = *time;
      e.creation = *created;
      e.expiration = std::uint64_t(*created) + *period;
      return std::unexpected(e);
    }
  }
  return {};
}

// Finds the newest valid certification that the primary key made on this user ID, then looks for a
// revocation of it. Failures of single candidates are collected and returned only if none is
// valid, so a broken or expired signature does no harm beside a good one.
Expected<const SignaturePacket*, SCE> select_user_self_certification(const UserIdEntry& uid,
                                                                     const PublicKeyPacket& primary, CheckTime time,
                                                                     const Profile& profile) {
  Bytes material = user_id_material(primary, uid);
  std::vector<SVE> errors;
  const SignaturePacket* selected = nullptr;
  std::uint32_t selected_created = 0;
  // Walks from the last packet to the first and replaces the choice only by a strictly newer
  // signature. Of two valid ones with the same creation time, the later packet therefore wins.
  for (auto it = uid.signatures.rbegin(); it != uid.signatures.rend(); ++it) {
    const SignaturePacket& s = *it;
    if (!s.supported() && s.version != 3) continue;
    if (!is_certification(s.type) || !signature_issued_by(s, primary)) continue;
    auto created = s.creation_time();
    // A self-signature without a creation time ends the search at once, as it cannot be ranked
    // against the others. This holds even when a valid one was already found.
    if (!created) return std::unexpected(invalid_signature(sve(SVE::Kind::NoCreationTime)));
    if (time && *created > *time) {
      errors.push_back(future_signature(*created));
      continue;
    }
    // Skips the costly verification for candidates that could not replace the current choice
    // anyway.
    if (selected && selected_created >= *created) continue;
    if (auto r = check_over(s, primary, material, time, profile); !r) {
      errors.push_back(r.error());
      continue;
    }
    selected = &s;
    selected_created = *created;
  }
  if (!selected) {
    SCE e;
    e.kind = SCE::Kind::NoSelfCertification;
    e.signature_errors = std::move(errors);
    return std::unexpected(e);
  }
  for (const auto& s : uid.signatures) {
    if (s.type != sigtype::kCertificationRevocation || !signature_issued_by(s, primary) || !s.is_hard_revocation())
      continue;
    if (check_over(s, primary, material, std::nullopt, profile)) return std::unexpected(revoked(*selected));
  }
  // A revocation counts unless a newer certification replaced it. Take certifications from 100 and
  // 300 and a revocation from 200. At time 400 the one from 300 is selected and the revocation is
  // too old to matter. At time 250 the one from 300 lies in the future, the one from 100 is
  // selected, and the user ID is revoked.
  for (const auto& s : uid.signatures) {
    if (s.type != sigtype::kCertificationRevocation || !signature_issued_by(s, primary)) continue;
    auto created = s.creation_time();
    if (!created || *created < selected_created) continue;
    if (check_over(s, primary, material, time, profile)) return std::unexpected(revoked(*selected));
  }
  return selected;
}

// Returns the signature that speaks for the primary key, whose flags and expiration the later
// checks read. For version 6 this is the newest valid direct-key signature, and user IDs play no
// part. For other versions it comes from the user IDs, and at least one must have a valid,
// unrevoked certification.
Expected<const SignaturePacket*, SCE> select_primary_self_certification(const Certificate& key, CheckTime time,
                                                                        const Profile& profile) {
  const PublicKeyPacket& primary = key.primary.pub;
  if (primary.version == 6) {
    Bytes material = key_material(primary);
    std::vector<SVE> errors;
    const SignaturePacket* best = nullptr;
    std::uint32_t best_created = 0;
    for (auto it = key.direct_signatures.rbegin(); it != key.direct_signatures.rend(); ++it) {
      const SignaturePacket& s = *it;
      if (!signature_issued_by(s, primary) || is_revocation(s.type) || s.type != sigtype::kDirectKey) continue;
      auto created = s.creation_time();
      if (!created) return std::unexpected(invalid_signature(sve(SVE::Kind::NoCreationTime)));
      if (time && *created > *time) {
        errors.push_back(future_signature(*created));
        continue;
      }
      if (best && best_created >= *created) continue;
      if (auto r = check_over(s, primary, material, time, profile); !r) {
        errors.push_back(r.error());
        continue;
      }
      best = &s;
      best_created = *created;
    }
    if (!best) {
      SCE e;
      e.kind = SCE::Kind::NoSelfCertification;
      e.signature_errors = std::move(errors);
      return std::unexpected(e);
    }
    return best;
  }
  struct Valid {
    const SignaturePacket* sig;
    std::size_t index;
  };
  std::vector<Valid> valid;
  std::vector<SCE> errors;
  for (std::size_t i = 0; i < key.user_ids.size(); ++i) {
    // User attributes are not identities here: a key that has nothing else fails with NoIdentity.
    if (key.user_ids[i].attribute) continue;
    auto r = select_user_self_certification(key.user_ids[i], primary, time, profile);
    if (r)
      valid.push_back({*r, i});
    else
      errors.push_back(r.error());
  }
  if (valid.empty()) {
    SCE e;
    e.kind = SCE::Kind::NoIdentity;
    e.identity_errors = std::move(errors);
    return std::unexpected(e);
  }
  // Certifications marked as primary user ID come first, and within each group the newest. Given A
  // unmarked from 300, B marked from 100 and C marked from 200, the order is C, B, A, and C is
  // used. The stable sort leaves equal ones in packet order, so the result does not vary.
  std::stable_sort(valid.begin(), valid.end(), [](const Valid& a, const Valid& b) {
    bool pa = a.sig->primary_user_id(), pb = b.sig->primary_user_id();
    if (pa != pb) return pa;
    auto ca = a.sig->creation_time(), cb = b.sig->creation_time();
    if (ca.has_value() != cb.has_value()) return ca.has_value();
    return ca.value_or(0) > cb.value_or(0);
  });
  return valid.front().sig;
}

// Finds the newest valid binding of this subkey and then applies the subkey's revocations. The
// primary key is taken as already checked, so callers run check_primary_key_validity beforehand.
// The lifetime of the subkey is not tested here; callers pass the returned binding to
// check_lifetime.
Expected<const SignaturePacket*, SCE> check_subkey_binding(const SubkeyEntry& subkey, const PublicKeyPacket& primary,
                                                           CheckTime time, const Profile& profile) {
  Bytes material = binding_material(primary, subkey.key.pub);
  auto binding_check = [&](const SignaturePacket& s, CheckTime t) -> Expected<void, SVE> {
    if (auto r = check_over(s, primary, material, t, profile); !r) return r;
    auto flags = s.key_flags();
    // A subkey that may sign must also sign the primary key, or someone could attach another
    // person's signing subkey to their own certificate and claim its signatures. Encryption
    // subkeys need no such proof.
    if (s.type == sigtype::kSubkeyBinding && flags && (*flags & keyflag::kSign)) {
      auto embedded = s.embedded_signatures();
      if (embedded.empty()) {
        SVE e = sve(SVE::Kind::MissingCrossSignature);
        e.key_id = subkey.key.key_id();
        return std::unexpected(e);
      }
      // One valid back signature is enough; otherwise the error of the last one is reported. The
      // list is not empty at this point, so `last` is set whenever the loop ends without
      // returning.
      std::optional<SVE> last;
      for (const auto& back : embedded) {
        if (back.type != sigtype::kPrimaryKeyBinding) {
          SVE e = sve(SVE::Kind::MissingCrossSignature);
          e.key_id = subkey.key.key_id();
          last = e;
          continue;
        }
        // The signer is the subkey here, while the signed material is the same as for the binding
        // itself.
        auto r = check_over(back, subkey.key.pub, material, t, profile);
        if (r) return {};
        last = r.error();
      }
      return std::unexpected(*last);
    }
    return {};
  };
  std::vector<SVE> errors;
  const SignaturePacket* best = nullptr;
  std::uint32_t best_created = 0;
  for (auto it = subkey.signatures.rbegin(); it != subkey.signatures.rend(); ++it) {
    const SignaturePacket& s = *it;
    if (is_revocation(s.type) || s.type != sigtype::kSubkeyBinding || !signature_issued_by(s, primary)) continue;
    auto created = s.creation_time();
    if (!created) return std::unexpected(invalid_signature(sve(SVE::Kind::NoCreationTime)));
    if (time && *created > *time) {
      errors.push_back(future_signature(*created));
      continue;
    }
    if (best && best_created >= *created) continue;
    if (auto r = binding_check(s, time); !r) {
      errors.push_back(r.error());
      continue;
    }
    best = &s;
    best_created = *created;
  }
  if (!best) {
    SCE e;
    e.kind = SCE::Kind::NoSelfCertification;
    e.signature_errors = std::move(errors);
    return std::unexpected(e);
  }
  // Searched only after a binding is chosen, because its creation time decides which of the softer
  // revocations still apply.
  if (const SignaturePacket* rev =
          find_revocation(subkey.signatures, sigtype::kSubkeyRevocation, primary, material, *best, time, profile))
    return std::unexpected(revoked(*rev));
  return best;
}

// Checks the strength of the key itself, whatever its flags or signatures say. The selection
// functions apply it to the primary as well as to a chosen subkey, so a weak primary disqualifies
// its strong subkeys too.
Expected<void, KRE> check_key_requirements(const PublicKeyPacket& key, const Profile& profile) {
  const auto& rejected = profile.rejected_public_key_algorithms;
  if (std::find(rejected.begin(), rejected.end(), key.algorithm) != rejected.end()) {
    KRE e;
    e.kind = KRE::Kind::WeakAlgorithm;
    e.algorithm = key.algorithm;
    return std::unexpected(e);
  }
  if (!usable_public_parameters(key)) return std::unexpected(KRE{KRE::Kind::UnsupportedAlgorithm});
  if (key.algorithm == pk::kRsaEncryptSign || key.algorithm == pk::kRsaEncrypt || key.algorithm == pk::kRsaSign) {
    std::size_t bits = key.rsa_bits();
    // The limit itself is accepted: with a minimum of 2048, a key of 2048 bits passes and one of
    // 2047 fails.
    if (bits < profile.min_rsa_bits) {
      KRE e;
      e.kind = KRE::Kind::WeakRsaAlgorithm;
      e.bits = bits;
      e.required = profile.min_rsa_bits;
      return std::unexpected(e);
    }
  }
  if (key.algorithm == pk::kEcdh || key.algorithm == pk::kEcdsa || key.algorithm == pk::kEdDsaLegacy) {
    const auto& curves = profile.rejected_curves;
    if (std::find(curves.begin(), curves.end(), key.curve) != curves.end()) {
      KRE e;
      e.kind = KRE::Kind::WeakEccAlgorithm;
      e.curve = key.curve;
      return std::unexpected(e);
    }
    // Version 6 keys may not use the legacy curve forms; the same curves are accepted in older key
    // versions unless the profile rejects them.
    if (key.version == 6 && (key.curve == Curve::curve25519_legacy() || key.curve == Curve::ed25519_legacy())) {
      KRE e;
      e.kind = KRE::Kind::MixedLegacyAlgorithms;
      e.curve = key.curve;
      return std::unexpected(e);
    }
  }
  return {};
}

Expected<void, KRE> check_signing_usage(const PublicKeyPacket& key, const SignaturePacket* cert, const Profile& profile,
                                        SigningUse use) {
  if (!can_sign(key.algorithm)) {
    KRE e;
    e.kind = KRE::Kind::InvalidUsageAlgorithm;
    e.algorithm = key.algorithm;
    return std::unexpected(e);
  }
  if (!usable_public_parameters(key)) return std::unexpected(KRE{KRE::Kind::UnsupportedAlgorithm});
  // This skips the flags only. The algorithm still has to be one that can sign, and its parameters
  // have to be usable.
  if (profile.ignore_key_flags) return {};
  // A signature without key flags counts as granting nothing, so such a key is refused.
  std::uint8_t flags = cert ? cert->key_flags().value_or(0) : 0;
  std::uint8_t want = use == SigningUse::Signing ? keyflag::kSign : keyflag::kCertify;
  if (!(flags & want)) {
    KRE e;
    e.kind = KRE::Kind::InvalidSigningKeyFlags;
    e.flags = flags;
    return std::unexpected(e);
  }
  return {};
}

Expected<void, KRE> check_encryption_usage(const PublicKeyPacket& key, const SignaturePacket* cert,
                                           const Profile& profile, int mode) {
  if (!can_encrypt(key.algorithm)) {
    KRE e;
    e.kind = KRE::Kind::InvalidUsageAlgorithm;
    e.algorithm = key.algorithm;
    return std::unexpected(e);
  }
  if (!usable_public_parameters(key)) return std::unexpected(KRE{KRE::Kind::UnsupportedAlgorithm});
  if (profile.ignore_key_flags) return {};
  std::uint8_t flags = cert ? cert->key_flags().value_or(0) : 0;
  bool enc = flags & (keyflag::kEncryptCommunications | keyflag::kEncryptStorage);
  bool fwd = flags & keyflag::kForwardedCommunication;
  bool sign = flags & keyflag::kSign;
  bool ok = false;
  // The flags accepted in each mode. Modes 0, 1 and 3 take an encryption flag, or the signing flag
  // if the profile allows it; 1 and 3 also take the forwarding flag. Mode 2 takes an encryption
  // flag only, and mode 4 that or the forwarding flag. A key with just kForwardedCommunication
  // thus passes in 1, 3 and 4 and fails in 0 and 2. Unknown modes accept nothing.
  switch (mode) {
    case 0: ok = enc || (sign && profile.accept_signing_flag_for_encryption); break;
    case 1:
    case 3: ok = enc || (sign && profile.accept_signing_flag_for_encryption) || fwd; break;
    case 2: ok = enc; break;
    case 4: ok = enc || fwd; break;
    default: ok = false;
  }
  if (!ok) {
    KRE e;
    e.kind = KRE::Kind::InvalidEncryptionKeyFlags;
    e.flags = flags;
    return std::unexpected(e);
  }
  return {};
}

// The gate that each selection passes first. It takes the self-certification, then looks for key
// revocations, then tests the lifetime; the order matters because the last two steps need the
// signature found in the first. The algorithm and its strength are left to check_key_requirements.
Expected<const SignaturePacket*, KVE> check_primary_key_validity(const Certificate& key, CheckTime time,
                                                                 const Profile& profile) {
  auto cert = select_primary_self_certification(key, time, profile);
  if (!cert) return std::unexpected(KVE::of(cert.error()));
  const PublicKeyPacket& primary = key.primary.pub;
  Bytes material = key_material(primary);
  if (const SignaturePacket* rev =
          find_revocation(key.direct_signatures, sigtype::kKeyRevocation, primary, material, **cert, time, profile))
    return std::unexpected(KVE::of(revoked(*rev)));
  // A version 6 key's expiration is set by its direct-key signature; the
  // user-ID certification may also set one for version 4.
  if (auto r = check_lifetime(primary, *cert, time); !r) return std::unexpected(KVE::of(r.error()));
  return *cert;
}

// Picks one key to sign with and prefers any suitable subkey over the primary, which is tried only
// when no subkey fits. Reasons for refusal are gathered per key and returned together in
// NoSigningKey. Faults of the primary's own validity or strength end the search at once, since its
// subkeys depend on it.
Expected<SelectedKey, KVE> select_signing_key(const Certificate& key, CheckTime time, std::optional<KeyId> wanted,
                                              SigningUse use, const Profile& profile) {
  auto primary_cert = check_primary_key_validity(key, time, profile);
  if (!primary_cert) return std::unexpected(primary_cert.error());
  const KeyPart& primary = key.primary;
  if (auto r = check_key_requirements(primary.pub, profile); !r)
    return std::unexpected(requirement_error(KVE::Kind::PrimaryRequirement, primary.key_id(), r.error()));
  // Material is demanded only if the certificate has some secret part. A purely public certificate
  // can thus be asked which key would be used, while in a private one a dummy or locked subkey is
  // passed over.
  bool secret = key.has_secrets();
  std::vector<KVE> errors;
  std::optional<SelectedKey> choice;
  for (const auto& sub : key.subkeys) {
    KeyId id = sub.key.key_id();
    if (wanted && *wanted != id) {
      KVE e;
      e.kind = KVE::Kind::NoMatch;
      e.key_id = id;
      e.wanted = *wanted;
      errors.push_back(e);
      continue;
    }
    auto binding = check_subkey_binding(sub, primary.pub, time, profile);
    if (!binding) {
      errors.push_back(KVE::of(binding.error()));
      continue;
    }
    if (auto r = check_lifetime(sub.key.pub, *binding, time); !r) {
      errors.push_back(KVE::of(r.error()));
      continue;
    }
    if (auto r = check_signing_usage(sub.key.pub, *binding, profile, use); !r) {
      errors.push_back(requirement_error(KVE::Kind::SubkeyRequirement, id, r.error()));
      continue;
    }
    if (auto r = check_key_requirements(sub.key.pub, profile); !r) {
      errors.push_back(requirement_error(KVE::Kind::SubkeyRequirement, id, r.error()));
      continue;
    }
    if (secret && !sub.key.material) {
      KVE e;
      e.kind = KVE::Kind::NoSecretKeyMaterial;
      e.key_id = id;
      errors.push_back(e);
      continue;
    }
    // The most recently created subkey wins; with equal times the first in the certificate stays.
    if (!choice || sub.key.pub.created > choice->key->pub.created) choice = SelectedKey{&sub.key, *binding, false};
  }
  if (choice) return *choice;
  // When the wanted ID is the primary's own, all subkeys with other IDs were refused as NoMatch
  // above and control arrives here with no choice made. The primary then has to pass the same
  // usage and material tests.
  if (wanted && *wanted != primary.key_id()) {
    KVE e;
    e.kind = KVE::Kind::NoMatch;
    e.key_id = primary.key_id();
    e.wanted = *wanted;
    errors.push_back(e);
  } else if (auto r = check_signing_usage(primary.pub, *primary_cert, profile, use); !r) {
    errors.push_back(requirement_error(KVE::Kind::PrimaryRequirement, primary.key_id(), r.error()));
  } else if (secret && !primary.material) {
    KVE e;
    e.kind = KVE::Kind::NoSecretKeyMaterial;
    e.key_id = primary.key_id();
    errors.push_back(e);
  } else {
    return SelectedKey{&primary, *primary_cert, true};
  }
  KVE e;
  e.kind = KVE::Kind::NoSigningKey;
  e.key_id = primary.key_id();
  e.errors = std::move(errors);
  return std::unexpected(e);
}

// Works like select_signing_key but looks for encryption use and does not ask for secret material,
// as encrypting needs only the public key. `mode` is handed to check_encryption_usage, where it
// determines which key flags are enough.
Expected<SelectedKey, KVE> select_encryption_key(const Certificate& key, CheckTime time, const Profile& profile,
                                                 int mode) {
  // Dropping the time here affects every check below, for the primary and the subkeys alike.
  // Expired keys become eligible, but revoked ones do not: a revocation counts without a time too,
  // even one dated later than the time that was asked for.
  if (profile.skip_encryption_key_time_checks) time = std::nullopt;
  auto primary_cert = check_primary_key_validity(key, time, profile);
  if (!primary_cert) return std::unexpected(primary_cert.error());
  const KeyPart& primary = key.primary;
  if (auto r = check_key_requirements(primary.pub, profile); !r)
    return std::unexpected(requirement_error(KVE::Kind::PrimaryRequirement, primary.key_id(), r.error()));
  std::vector<KVE> errors;
  std::optional<SelectedKey> choice;
  for (const auto& sub : key.subkeys) {
    KeyId id = sub.key.key_id();
    auto binding = check_subkey_binding(sub, primary.pub, time, profile);
    if (!binding) {
      errors.push_back(KVE::of(binding.error()));
      continue;
    }
    if (auto r = check_lifetime(sub.key.pub, *binding, time); !r) {
      errors.push_back(KVE::of(r.error()));
      continue;
    }
    if (auto r = check_encryption_usage(sub.key.pub, *binding, profile, mode); !r) {
      errors.push_back(requirement_error(KVE::Kind::SubkeyRequirement, id, r.error()));
      continue;
    }
    if (auto r = check_key_requirements(sub.key.pub, profile); !r) {
      errors.push_back(requirement_error(KVE::Kind::SubkeyRequirement, id, r.error()));
      continue;
    }
    if (!choice || sub.key.pub.created > choice->key->pub.created ||
        (!is_post_quantum(choice->key->pub.algorithm) && is_post_quantum(sub.key.pub.algorithm)))
      choice = SelectedKey{&sub.key, *binding, false};
  }
  if (choice) return *choice;
  // The primary is the last resort. Its lifetime and strength were already tested above, so only
  // its usage remains open.
  if (auto r = check_encryption_usage(primary.pub, *primary_cert, profile, mode); r)
    return SelectedKey{&primary, *primary_cert, true};
  else
    errors.push_back(requirement_error(KVE::Kind::PrimaryRequirement, primary.key_id(), r.error()));
  KVE e;
  e.kind = KVE::Kind::NoEncryptionKey;
  e.key_id = primary.key_id();
  e.errors = std::move(errors);
  return std::unexpected(e);
}

// Returns every key that may have made a signature, not just the best one, because the signer may
// have used any of them. The primary comes first if it qualifies, followed by subkeys in
// certificate order. Secret material plays no part.
Expected<std::vector<SelectedKey>, KVE> select_verification_keys(const Certificate& key, CheckTime time,
                                                                 const std::vector<KeyIdentifier>& wanted,
                                                                 SigningUse use, const Profile& profile) {
  auto primary_cert = check_primary_key_validity(key, time, profile);
  if (!primary_cert) return std::unexpected(primary_cert.error());
  const KeyPart& primary = key.primary;
  if (auto r = check_key_requirements(primary.pub, profile); !r)
    return std::unexpected(requirement_error(KVE::Kind::PrimaryRequirement, primary.key_id(), r.error()));
  // An empty list puts no limit on the keys. Otherwise one matching identifier, tested against
  // both key ID and fingerprint, is enough.
  auto matches = [&](const KeyPart& k) {
    if (wanted.empty()) return true;
    KeyId id = k.key_id();
    Fingerprint fp = k.fingerprint();
    for (const auto& w : wanted)
      if (w.matches(id, fp)) return true;
    return false;
  };
  auto no_match = [&](const KeyPart& k) {
    KVE e;
    e.kind = KVE::Kind::NoMatchList;
    e.wanted_identifier = k.identifier();
    e.wanted_list = wanted;
    return e;
  };
  std::vector<KVE> errors;
  std::vector<SelectedKey> out;
  // A primary that is not wanted or may not sign is only noted as an error; its subkeys are still
  // examined. This differs from the validity and strength tests above, which end the search.
  if (!matches(primary)) {
    errors.push_back(no_match(primary));
  } else if (auto r = check_signing_usage(primary.pub, *primary_cert, profile, use); !r) {
    errors.push_back(requirement_error(KVE::Kind::PrimaryRequirement, primary.key_id(), r.error()));
  } else {
    out.push_back(SelectedKey{&primary, *primary_cert, true});
  }
  for (const auto& sub : key.subkeys) {
    KeyId id = sub.key.key_id();
    if (!matches(sub.key)) {
      errors.push_back(no_match(sub.key));
      continue;
    }
    auto binding = check_subkey_binding(sub, primary.pub, time, profile);
    if (!binding) {
      errors.push_back(KVE::of(binding.error()));
      continue;
    }
    if (auto r = check_lifetime(sub.key.pub, *binding, time); !r) {
      errors.push_back(KVE::of(r.error()));
      continue;
    }
    if (auto r = check_signing_usage(sub.key.pub, *binding, profile, use); !r) {
      errors.push_back(requirement_error(KVE::Kind::SubkeyRequirement, id, r.error()));
      continue;
    }
    if (auto r = check_key_requirements(sub.key.pub, profile); !r) {
      errors.push_back(requirement_error(KVE::Kind::SubkeyRequirement, id, r.error()));
      continue;
    }
    out.push_back(SelectedKey{&sub.key, *binding, false});
  }
  // The collected reasons are returned only if no key qualified. With at least one result they are
  // dropped, so a caller does not learn that other keys were refused.
  if (out.empty()) {
    KVE e;
    e.kind = KVE::Kind::NoVerificationKeys;
    e.key_id = primary.key_id();
    e.errors = std::move(errors);
    return std::unexpected(e);
  }
  return out;
}

}  // namespace ostrel::openpgp
