/*
 * Builds an encrypted OpenPGP message from the caller's bytes, optionally signed, compressed and
 * armored. encrypt_message normalises text input, makes a detached signature if one is asked for,
 * then calls write_encrypted_message, which writes the key packets and after them the encrypted
 * data packet. plan_encryption picks a key per recipient and feeds their preferences to
 * negotiate_algorithms, whose answer fixes the ciphers used. The Encryptor is shared state that
 * encrypt_message changes: it may store a session key there so that two messages use the same one,
 * and it moves the signing keys out.
 */
#include <algorithm>

#include "base/encoding.h"
#include "crypto.h"
#include "cursor.h"
#include "esk.h"
#include "ostrel/openpgp/message.h"
#include "sighash.h"

namespace ostrel::openpgp {
namespace {

using base::SecretBytes;
using EE = EncryptionError;

OpenPgpError enc_error(EE::Kind kind, std::string text = {}) {
  EE e;
  e.kind = kind;
  e.impl.message = std::move(text);
  return OpenPgpError::of(std::move(e));
}
OpenPgpError key_selection_error(EE::Kind kind, KeyValidationError kve) {
  EE e;
  e.kind = kind;
  e.key_validation = box(std::move(kve));
  return OpenPgpError::of(std::move(e));
}

// A preference list of a kind: the sub-key's certification when it states
// one, else the primary key's self-certification.
std::optional<Bytes> preferences(const SignaturePacket* sub, const SignaturePacket* primary, std::uint8_t type) {
  // The first certification that states the type wins outright; the two lists are not merged. A
  // null pointer is skipped, so a caller can pass just one certification.
  for (const SignaturePacket* s : {sub, primary}) {
    if (!s) continue;
    if (const Subpacket* sp = s->find_hashed(type)) return sp->body;
  }
  return std::nullopt;
}

// Intersects in place. The order of `list` survives, so the profile's ranking decides and not the
// recipient's: {9, 8, 7} with preferences {7, 9} becomes {9, 7}. A recipient that states nothing
// counts as accepting nothing, which empties the list.
template <class T>
void keep_common(std::vector<T>& list, const std::optional<Bytes>& prefs) {
  if (!prefs) {
    list.clear();
    return;
  }
  std::erase_if(list, [&](const T& v) { return std::find(prefs->begin(), prefs->end(), v) == prefs->end(); });
}

// The same intersection for a preference body that is a flat run of byte pairs, cipher then mode.
// A body of {9, 2, 7, 2} offers (9, 2) and (7, 2), never (2, 7), because the index moves by two.
// An odd last byte is ignored.
void keep_common_aead(std::vector<AeadCiphersuite>& list, const std::optional<Bytes>& prefs) {
  if (!prefs) {
    list.clear();
    return;
  }
  std::erase_if(list, [&](const AeadCiphersuite& s) {
    for (std::size_t i = 0; i + 1 < prefs->size(); i += 2)
      if ((*prefs)[i] == s.symmetric && (*prefs)[i + 1] == s.mode) return false;
    return true;
  });
}

// Borrows the certificate from the Encryptor's recipient list, so that must outlive the plan.
// `primary_cert` is null when no valid primary self-certification was found.
struct Recipient {
  const Certificate* cert;
  SelectedKey key;
  const SignaturePacket* primary_cert;
};

// Announces a signature that follows the data, so its fields must agree with that signature.
// Version 6 names the signer by fingerprint and carries the salt behind a one-byte length; other
// configurations use the version 3 layout with a key id. The final byte is 1 just for the last
// packet of the run.
Bytes one_pass_signature(const SignatureConfig& config, const SignaturePacket& sig, bool last) {
  Bytes out;
  if (config.version == 6) {
    const auto fingerprint = config.key->fingerprint();
    // The whole body in one allocation.
    out.reserve(5 + config.salt.size() + fingerprint.bytes.size() + 1);
    out = {6, sig.type, sig.hash_algorithm, sig.algorithm, std::uint8_t(config.salt.size())};
    put(out, config.salt);
    put(out, fingerprint.bytes);
  } else {
    out = {3, sig.type, sig.hash_algorithm, sig.algorithm};
    put(out, config.key->key_id().bytes);
  }
  out.push_back(last ? 1 : 0);
  return out;
}

}  // namespace

Encryptor::Encryptor(ProfileRef p)
    : signer(p),
      symmetric_algorithm(p->symmetric_algorithm),
      compression_algorithm(p->compression_algorithm),
      aead_ciphersuite(p->aead_ciphersuite),
      aead_chunk_size(p->aead_chunk_size) {}

// Each call draws a new salt, 16 bytes for Argon2 and 8 for the iterated form. The salt is sized
// before random_bytes runs because the fill covers the length it is given.
Result<S2k> new_s2k(const S2kSetting& setting) {
  S2k s;
  if (setting.kind == S2kSetting::Kind::Argon2) {
    s.type = S2k::Type::Argon2;
    s.t = setting.t;
    s.p = setting.p;
    s.m = setting.m;
    s.salt.resize(16);
  } else {
    s.type = S2k::Type::Iterated;
    s.hash = setting.hash;
    s.count = setting.count;
    s.salt.resize(8);
  }
  if (auto r = random_bytes(s.salt); !r) return std::unexpected(r.error());
  return s;
}

// Starts from the profile's lists and narrows them with each recipient. With no recipients nothing
// is removed and `all_v2` stays true, so a passphrase-only message follows the profile and the
// Encryptor's settings alone. The certifications passed in must already hold the primary key's
// fallbacks, since only they are looked at here.
NegotiatedAlgorithms negotiate_algorithms(const Encryptor& enc, const std::vector<SelectedKey>& recipients) {
  const Profile& profile = *enc.signer.profile;
  std::vector<std::uint8_t> hashes = profile.preferred_hash_algorithms;
  std::vector<std::uint8_t> symmetric = profile.preferred_symmetric_algorithms;
  std::vector<std::uint8_t> compression = profile.preferred_compression_algorithms;
  std::vector<AeadCiphersuite> aead = profile.preferred_aead_ciphersuites;
  bool all_v2 = true;
  for (const SelectedKey& r : recipients) {
    const SignaturePacket* sub = r.certification;
    keep_common(hashes, preferences(sub, nullptr, subpacket::kPreferredHash));
    keep_common(symmetric, preferences(sub, nullptr, subpacket::kPreferredSymmetric));
    keep_common(compression, preferences(sub, nullptr, subpacket::kPreferredCompression));
    keep_common_aead(aead, preferences(sub, nullptr, subpacket::kPreferredAeadCiphersuites));
    auto features = preferences(sub, nullptr, subpacket::kFeatures);
    // All recipients read the same data packet, so one of them without this feature bit rules out
    // AEAD for the whole message.
    if (!features || features->empty() || !((*features)[0] & 0x08)) all_v2 = false;
  }
  NegotiatedAlgorithms out;
  out.hash_algorithms = hashes;
  // The Encryptor's own choice wins if everyone accepts it, else the first common entry in profile
  // order. With a wish for 9 and common {8, 7} the result is 8; with nothing in common it is
  // AES-128.
  if (std::find(symmetric.begin(), symmetric.end(), enc.symmetric_algorithm) != symmetric.end())
    out.symmetric = enc.symmetric_algorithm;
  else
    out.symmetric = symmetric.empty() ? sym::kAes128 : symmetric.front();
  // Tested first, because a wish for no compression must hold even when the common list lacks that
  // entry; the last branch would otherwise pick a compressor.
  if (enc.compression_algorithm == compression::kUncompressed)
    out.compression = compression::kUncompressed;
  else if (std::find(compression.begin(), compression.end(), enc.compression_algorithm) != compression.end())
    out.compression = enc.compression_algorithm;
  else
    out.compression = compression.empty() ? compression::kUncompressed : compression.front();
  if (enc.aead_ciphersuite && all_v2) {
    if (std::find(aead.begin(), aead.end(), *enc.aead_ciphersuite) != aead.end()) out.aead = *enc.aead_ciphersuite;
    else out.aead = aead.empty() ? AeadCiphersuite{sym::kAes256, aead::kGcm} : aead.front();
  }
  return out;
}

namespace {

struct Plan {
  std::vector<Recipient> recipients;
  NegotiatedAlgorithms algorithms;
};

// The recipients' encryption keys, with the preferences each one states
// (sub-key certification first, then the primary self-certification).
Expected<Plan, OpenPgpError> plan_encryption(const Encryptor& enc, std::uint64_t now) {
  Plan plan;
  std::vector<SelectedKey> selected;
  const Profile& profile = *enc.signer.profile;
  for (const Certificate* cert : enc.recipients) {
    auto key = select_encryption_key(*cert, now, profile, 2);
    // One recipient without a usable key fails the whole plan; nobody is dropped silently.
    if (!key) return std::unexpected(key_selection_error(EE::Kind::EncryptionKeySelection, key.error()));
    auto primary = select_primary_self_certification(*cert, std::nullopt, profile);
    plan.recipients.push_back({cert, *key, primary ? *primary : nullptr});
    selected.push_back(*key);
  }
  // Negotiate over the effective preferences: a preference missing on the
  // binding comes from the primary key's self-certification.
  std::vector<SignaturePacket> effective;
  effective.reserve(plan.recipients.size());
  for (const Recipient& r : plan.recipients) {
    SignaturePacket s;
    // The fallback works per type: a sub-key that states only ciphers still takes hashes and
    // features from the primary key. A type that neither states is left out, and negotiation then
    // treats it as accepting nothing.
    for (std::uint8_t type : {subpacket::kPreferredHash, subpacket::kPreferredSymmetric, subpacket::kPreferredCompression,
                              subpacket::kPreferredAeadCiphersuites, subpacket::kFeatures})
      if (auto p = preferences(r.key.certification, r.primary_cert, type)) s.hashed.push_back({type, false, *p});
    effective.push_back(std::move(s));
  }
  // The pointers are taken once `effective` is complete, as growth could move its elements. They
  // point into a local, so only the copies in `selected` get them; the recipients in the plan keep
  // their real certifications.
  for (std::size_t i = 0; i < selected.size(); ++i) selected[i].certification = &effective[i];
  plan.algorithms = negotiate_algorithms(enc, selected);
  return plan;
}

}  // namespace

Expected<Bytes, OpenPgpError> write_encrypted_message(Encryptor& enc, std::span<const std::uint8_t> data, bool armored) {
  // A session key alone is enough to go on; the output then has no key packets and the reader must
  // get the key another way.
  if (!enc.session_key && enc.recipients.empty() && enc.passphrases.empty())
    return std::unexpected(enc_error(EE::Kind::MissingEncryptionTools));
  const Profile& profile = *enc.signer.profile;
  std::uint64_t now = enc.signer.signing_time ? *enc.signer.signing_time : local_time_now();
  auto plan = plan_encryption(enc, now);
  if (!plan) return std::unexpected(plan.error());
  NegotiatedAlgorithms& alg = plan->algorithms;

  // The encrypted data form and the session key.
  std::optional<AeadCiphersuite> aead = alg.aead;
  std::uint8_t symmetric = alg.symmetric;
  SessionKey key;
  if (enc.session_key) {
    // Works on a clone, so the Encryptor keeps its key. encrypt_message relies on that when it
    // calls this function twice.
    key = enc.session_key->clone();
    if (key.version == SessionKey::Version::V5)
      return std::unexpected(enc_error(EE::Kind::NotSupported, "V5 session key is not supported for encryption"));
    if (key.version == SessionKey::Version::V3) {
      aead.reset();
      symmetric = key.symmetric;
    } else if (!(aead && cipher_key_size(aead->symmetric) == key.key.size())) {
      // A V6 key names no cipher, so the negotiated suite stands only if its key size fits.
      // Otherwise the length decides: a 16-byte key under a negotiated AES-256 suite, which needs
      // 32, switches to AES-128 with GCM.
      switch (key.key.size()) {
        case 16: aead = AeadCiphersuite{sym::kAes128, aead::kGcm}; break;
        case 24: aead = AeadCiphersuite{sym::kAes192, aead::kGcm}; break;
        case 32: aead = AeadCiphersuite{sym::kAes256, aead::kGcm}; break;
        default: return std::unexpected(enc_error(EE::Kind::NotSupported, "missing aead algorithm for v6 session key"));
      }
    }
  } else {
    key.version = aead ? SessionKey::Version::V6 : SessionKey::Version::V3;
    key.symmetric = aead ? aead->symmetric : symmetric;
    key.key = SecretBytes(cipher_key_size(key.symmetric));
    if (auto r = random_bytes(key.key.mutable_span()); !r)
      return std::unexpected(enc_error(EE::Kind::DataEncryption, r.error().message()));
  }
  if (aead) key.symmetric = aead->symmetric;

  Bytes out;
  for (const Recipient& r : plan->recipients) {
    // The key packet version must go with the data packet version: 6 with the AEAD form, 3 with
    // the older one.
    auto p = encrypt_pkesk(aead ? 6 : 3, *r.key.key, key);
    if (!p) return std::unexpected(enc_error(EE::Kind::PkeskEncryption, p.error().message()));
    write_packet(out, tag::kPkesk, p->write());
  }
  for (const auto& pass : enc.passphrases) {
    // A new salt per passphrase; every one of these packets protects the same session key.
    auto s2k = new_s2k(profile.skesk_s2k);
    if (!s2k) return std::unexpected(enc_error(EE::Kind::SkeskEncryption, s2k.error().message()));
    auto p = encrypt_skesk(key, aead, pass.span(), *s2k);
    if (!p) return std::unexpected(enc_error(EE::Kind::SkeskEncryption, p.error().message()));
    write_packet(out, tag::kSkesk, p->write());
  }

  // The inner message: one-pass signatures, literal data, signatures. It is
  // never put together: its pieces go to the encryption one after the
  // other, the caller's data straight from where it is.
  std::uint8_t mode = enc.signer.data_mode;
  // Mode byte, a zero file name length and a zero four-byte date.
  Bytes literal{mode, 0, 0, 0, 0, 0};
  std::vector<SignaturePacket> sigs;
  std::vector<SignatureConfig> configs;
  Bytes one_pass;
  if (!enc.signer.signing_keys.empty()) {
    if (mode != 'b' && mode != 'u') {
      SigningError se;
      se.kind = SigningError::Kind::DataMode;
      se.impl.message = std::string("Unsupported data mode ") + (mode == 't' ? "Text" : mode == 'm' ? "Mime" : "Other");
      EE e;
      e.kind = EE::Kind::Signing;
      e.signing = box(std::move(se));
      return std::unexpected(OpenPgpError::of(std::move(e)));
    }
    std::vector<const Certificate*> certs;
    std::vector<const KeyPart*> parts;
    // Keys are selected for all signers first, because select_hash_algorithm looks at them
    // together and returns one hash per signer. `certs`, `parts` and the hashes share one index.
    for (const PrivateKey* k : enc.signer.signing_keys) {
      auto sel = select_signing_key(k->cert(), now, std::nullopt, SigningUse::Signing, profile);
      if (!sel) return std::unexpected(key_selection_error(EE::Kind::SigningKeySelection, sel.error()));
      certs.push_back(&k->cert());
      parts.push_back(sel->key);
    }
    auto signing_failure = [](SigningError se) {
      EE e;
      e.kind = EE::Kind::Signing;
      e.signing = box(std::move(se));
      return std::unexpected(OpenPgpError::of(std::move(e)));
    };
    auto hashes = select_hash_algorithm(profile.hash_algorithm, certs, parts, alg.hash_algorithms, now, profile);
    if (!hashes) {
      SigningError se;
      se.kind = SigningError::Kind::HashAlgorithm;
      se.hash_selection = hashes.error();
      return signing_failure(std::move(se));
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto config = new_signature_config(*parts[i], std::uint32_t(now), mode == 'u', (*hashes)[i], enc.signer.context);
      if (!config) return signing_failure(config.error());
      auto sig = sign_with_config(*config, data);
      if (!sig) return signing_failure(sig.error());
      configs.push_back(std::move(*config));
      sigs.push_back(std::move(*sig));
    }
    for (std::size_t i = 0; i < sigs.size(); ++i)
      write_packet(one_pass, tag::kOnePassSignature, one_pass_signature(configs[i], sigs[i], i + 1 == sigs.size()));
  }
  Bytes literal_header;
  // The length covers the six fixed bytes and the data, so 100 bytes of input give a body of 106.
  if (auto r = write_packet_header(literal_header, tag::kLiteralData, std::uint64_t(literal.size()) + data.size()); !r)
    return std::unexpected(enc_error(EE::Kind::DataEncryption, r.error().message()));
  put(literal_header, literal);
  Bytes trailing;
  // Signatures come in reverse so that they nest: for signers A and B the order is one-pass A,
  // one-pass B, data, signature B, signature A.
  for (std::size_t i = sigs.size(); i-- > 0;) write_packet(trailing, tag::kSignature, sigs[i].write());
  // These are views, so the buffers behind them must stay alive and unchanged until the sealing
  // below is done.
  std::vector<std::span<const std::uint8_t>> pieces = {one_pass, literal_header, data, trailing};
  SecretBytes compressed;
  Bytes compressed_header;
  if (alg.compression != compression::kUncompressed) {
    auto c = compress(alg.compression, pieces);
    if (!c) return std::unexpected(enc_error(EE::Kind::DataEncryption, c.error().message()));
    compressed = std::move(*c);
    if (auto r = write_packet_header(compressed_header, tag::kCompressedData, compressed.size()); !r)
      return std::unexpected(enc_error(EE::Kind::DataEncryption, r.error().message()));
    pieces = {compressed_header, compressed.span()};
  }
  std::size_t plain_size = 0;
  for (auto p : pieces) plain_size += p.size();
  // The encrypted data packet is written in place at the end of the output.
  auto seal_into = [&](std::size_t body_size, auto&& seal) -> Expected<void, OpenPgpError> {
    if (auto r = write_packet_header(out, tag::kSeipd, body_size); !r)
      return std::unexpected(enc_error(EE::Kind::DataEncryption, r.error().message()));
    std::size_t at = out.size();
    out.resize(at + body_size);
    // The span is taken after the resize, which may move the buffer. It covers exactly the
    // announced body, so the size functions and the seal functions must agree to the byte.
    if (auto r = seal(std::span<std::uint8_t>(out).subspan(at)); !r)
      return std::unexpected(enc_error(EE::Kind::DataEncryption, r.error().message()));
    return {};
  };
  Expected<void, OpenPgpError> sealed;
  if (aead) {
    Bytes salt(32);
    if (auto r = random_bytes(salt); !r) return std::unexpected(enc_error(EE::Kind::DataEncryption, r.error().message()));
    sealed = seal_into(seipd_v2_size(enc.aead_chunk_size, plain_size), [&](std::span<std::uint8_t> body) {
      return seal_seipd_v2_into(body, *aead, enc.aead_chunk_size, key.key.span(), salt, pieces);
    });
  } else {
    sealed = seal_into(seipd_v1_size(symmetric, plain_size), [&](std::span<std::uint8_t> body) {
      return seal_seipd_v1_into(body, symmetric, key.key.span(), pieces);
    });
  }
  if (!sealed) return std::unexpected(sealed.error());
  if (!armored) return out;
  // The armor checksum is asked for if any recipient key is not version 6. Without recipients it
  // is left out.
  bool checksum = std::any_of(plan->recipients.begin(), plan->recipients.end(),
                              [](const Recipient& r) { return r.cert->version() != 6; });
  std::string text = armor_block(out, ArmorBlockType::message(), checksum);
  // The binary form goes before the text is copied out.
  Bytes().swap(out);
  return Bytes(text.begin(), text.end());
}

Expected<EncryptedMessage, OpenPgpError> encrypt_message(Encryptor& enc, std::span<const std::uint8_t> data) {
  EncryptedMessage result;
  Bytes converted;
  if (enc.signer.data_mode == 'u') {
    if (!base::is_valid_utf8(base::as_text(data))) {
      SigningError se;
      se.kind = SigningError::Kind::InvalidInputDataLineEnding;
      se.impl.message = "invalid utf-8 sequence";
      return std::unexpected(OpenPgpError::of(std::move(se)));
    }
    converted = canonical_text(data);
    // From here `data` views `converted`, which has to live until the function returns. Signature
    // and message thus cover the same canonical text.
    data = converted;
  }
  if (enc.detached_mode != DetachedSignatureMode::None) {
    if (!enc.session_key && enc.recipients.empty() && enc.passphrases.empty())
      return std::unexpected(enc_error(EE::Kind::MissingEncryptionTools));
    if (enc.detached_mode == DetachedSignatureMode::Encrypted && !enc.session_key) {
      // The key is made ahead of the first write and stored in the Encryptor, so that the
      // encrypted signature and the message share it. It is still set there when the call returns.
      std::uint64_t now = enc.signer.signing_time ? *enc.signer.signing_time : local_time_now();
      auto plan = plan_encryption(enc, now);
      if (!plan) return std::unexpected(plan.error());
      SessionKey key;
      auto& aead = plan->algorithms.aead;
      key.version = aead ? SessionKey::Version::V6 : SessionKey::Version::V3;
      key.symmetric = aead ? aead->symmetric : plan->algorithms.symmetric;
      key.key = SecretBytes(cipher_key_size(key.symmetric));
      if (auto r = random_bytes(key.key.mutable_span()); !r)
        return std::unexpected(enc_error(EE::Kind::DataEncryption, r.error().message()));
      enc.session_key = std::move(key);
    }
    // Moving the signer out leaves the Encryptor without signing keys, so the messages written
    // below carry no inline signature. Time and data mode are put back because
    // write_encrypted_message reads them.
    Signer signer = std::move(enc.signer);
    enc.signer = Signer(signer.profile);
    enc.signer.signing_time = signer.signing_time;
    enc.signer.data_mode = signer.data_mode;
    auto sig = sign_detached(signer, data, true);
    if (!sig) {
      EE e;
      e.kind = EE::Kind::Signing;
      e.signing = box(sig.error());
      return std::unexpected(OpenPgpError::of(std::move(e)));
    }
    if (enc.detached_mode == DetachedSignatureMode::Encrypted) {
      std::uint8_t mode = enc.signer.data_mode;
      enc.signer.data_mode = 'b';
      auto m = write_encrypted_message(enc, *sig, false);
      // Restored before the error check, so the mode is right on both paths. The signature itself
      // is binary and was written as 'b'.
      enc.signer.data_mode = mode;
      if (!m) return std::unexpected(m.error());
      result.detached_signature = std::move(*m);
    } else {
      result.detached_signature = std::move(*sig);
    }
  }
  auto m = write_encrypted_message(enc, data, false);
  if (!m) return std::unexpected(m.error());
  result.message = std::move(*m);
  return result;
}

}  // namespace ostrel::openpgp
