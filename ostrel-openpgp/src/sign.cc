#include "ostrel/openpgp/sign.h"

#include <algorithm>

#include "base/encoding.h"
#include "crypto.h"
#include "cursor.h"
#include "sighash.h"

namespace ostrel::openpgp {

namespace {

SigningError sign_error(std::string message) {
  SigningError e;
  e.kind = SigningError::Kind::Sign;
  e.impl.message = std::move(message);
  return e;
}

Subpacket u32_subpacket(std::uint8_t type, std::uint32_t v, bool critical) {
  Subpacket sp{type, critical, {}};
  put_u32(sp.body, v);
  return sp;
}

// The hash algorithms a key type allows.
std::vector<std::uint8_t> allowed_hashes(const PublicKeyPacket& key, const Profile& profile) {
  if (key.algorithm == pk::kEcdsa && key.curve == Curve::p384()) return {hash::kSha512, hash::kSha3_512, hash::kSha384};
  if ((key.algorithm == pk::kEcdsa && key.curve == Curve::p521()) || key.algorithm == pk::kEd448)
    return {hash::kSha512, hash::kSha3_512};
  return profile.preferred_hash_algorithms;
}

}  // namespace

Subpacket salt_notation_subpacket(std::span<const std::uint8_t> value) {
  Notation n;
  std::string_view name = salt_notation_name();
  n.name.assign(name.begin(), name.end());
  n.value.assign(value.begin(), value.end());
  return Subpacket{subpacket::kNotation, false, encode_notation(n)};
}

Expected<std::vector<std::uint8_t>, HashSelectionError> select_hash_algorithm(
    std::uint8_t default_hash, const std::vector<const Certificate*>& keys,
    const std::vector<const KeyPart*>& signing_parts, const std::optional<std::vector<std::uint8_t>>& candidates,
    CheckTime time, const Profile& profile) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::vector<std::uint8_t> cand = candidates ? *candidates : profile.preferred_hash_algorithms;
    auto cert = select_primary_self_certification(*keys[i], time, profile);
    if (!cert) {
      HashSelectionError e;
      e.kind = HashSelectionError::Kind::PrimaryCertification;
      e.certification = box(cert.error());
      return std::unexpected(e);
    }
    auto prefs = (*cert)->preferred_hash_algorithms();
    std::vector<std::uint8_t> remaining;
    if (prefs)
      for (auto h : cand)
        if (std::find(prefs->begin(), prefs->end(), h) != prefs->end()) remaining.push_back(h);
    const PublicKeyPacket& part = signing_parts.size() > i && signing_parts[i] ? signing_parts[i]->pub : keys[i]->primary.pub;
    auto allowed = allowed_hashes(part, profile);
    std::vector<std::uint8_t> usable;
    for (auto h : remaining)
      if (std::find(allowed.begin(), allowed.end(), h) != allowed.end()) usable.push_back(h);
    if (usable.empty()) {
      out.push_back(allowed.empty() ? hash::kSha256 : allowed.front());
    } else if (std::find(usable.begin(), usable.end(), default_hash) != usable.end()) {
      out.push_back(default_hash);
    } else {
      out.push_back(usable.front());
    }
  }
  return out;
}

Expected<SignatureConfig, SigningError> new_signature_config(const KeyPart& key, std::uint32_t signing_time, bool text,
                                                             std::uint8_t hash_algorithm,
                                                             const std::optional<SigningContext>& context) {
  SignatureConfig c;
  c.key = &key;
  c.version = key.pub.version;
  if (c.version != 4 && c.version != 6) {
    SigningError e;
    e.kind = SigningError::Kind::InvalidKeyVersion;
    return std::unexpected(e);
  }
  c.type = text ? sigtype::kText : sigtype::kBinary;
  c.hash_algorithm = hash_algorithm;
  c.created = signing_time;
  c.context = context;
  Bytes& salt = c.version == 6 ? c.salt : c.notation_salt;
  salt.resize(signature_salt_length(hash_algorithm));
  if (auto r = random_bytes(salt); !r) return std::unexpected(sign_error(r.error().message()));
  return c;
}

std::vector<Subpacket> build_signature_subpackets(const SignatureConfig& c) {
  std::vector<Subpacket> out;
  out.push_back(u32_subpacket(subpacket::kCreationTime, c.created, true));
  Fingerprint fp = c.key->fingerprint();
  if (c.version < 6) {
    KeyId id = fp.key_id();
    out.push_back(Subpacket{subpacket::kIssuerKeyId, false, Bytes(id.bytes.begin(), id.bytes.end())});
  }
  if (c.context) {
    Notation n;
    n.human_readable = true;
    std::string_view name = context_notation_name();
    n.name.assign(name.begin(), name.end());
    n.value.assign(c.context->value.begin(), c.context->value.end());
    out.push_back(Subpacket{subpacket::kNotation, c.context->critical, encode_notation(n)});
  }
  if (c.version < 6) out.push_back(salt_notation_subpacket(c.notation_salt));
  Subpacket issuer{subpacket::kIssuerFingerprint, c.version == 6, {fp.version}};
  put(issuer.body, fp.bytes);
  out.push_back(std::move(issuer));
  return out;
}

Expected<SignaturePacket, SigningError> sign_with_config(const SignatureConfig& c, std::span<const std::uint8_t> data) {
  SignaturePacket sig;
  sig.version = c.version;
  sig.type = c.type;
  sig.algorithm = c.key->pub.algorithm;
  sig.hash_algorithm = c.hash_algorithm;
  sig.salt = c.salt;
  sig.hashed = build_signature_subpackets(c);
  sig.encode_hashed();
  Bytes text;
  if (c.type == sigtype::kText) {
    text = canonical_text(data);
    data = text;
  }
  if (auto r = make_signature(sig, *c.key, data); !r) return std::unexpected(sign_error(r.error().message()));
  return sig;
}

Expected<std::vector<SignaturePacket>, SigningError> make_detached_signatures(const Signer& signer,
                                                                              std::span<const std::uint8_t> data) {
  if (signer.text && !base::is_valid_utf8(base::as_text(data))) {
    SigningError e;
    e.kind = SigningError::Kind::InvalidInputData;
    e.impl.message = "invalid utf-8 sequence";
    return std::unexpected(e);
  }
  std::uint64_t now = signer.signing_time ? *signer.signing_time : local_time_now();
  std::vector<const Certificate*> certs;
  std::vector<const KeyPart*> parts;
  for (const PrivateKey* key : signer.signing_keys) {
    auto sel = select_signing_key(key->cert(), now, std::nullopt, SigningUse::Signing, *signer.profile);
    if (!sel) {
      SigningError e;
      e.kind = SigningError::Kind::KeySelection;
      e.key_validation = box(sel.error());
      return std::unexpected(e);
    }
    certs.push_back(&key->cert());
    parts.push_back(sel->key);
  }
  auto hashes = select_hash_algorithm(signer.profile->hash_algorithm, certs, parts, std::nullopt, now, *signer.profile);
  if (!hashes) {
    SigningError e;
    e.kind = SigningError::Kind::HashAlgorithm;
    e.hash_selection = hashes.error();
    return std::unexpected(e);
  }
  std::vector<SignaturePacket> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto config = new_signature_config(*parts[i], std::uint32_t(now), signer.text, (*hashes)[i], signer.context);
    if (!config) return std::unexpected(config.error());
    auto sig = sign_with_config(*config, data);
    if (!sig) return std::unexpected(sig.error());
    out.push_back(std::move(*sig));
  }
  return out;
}

Expected<Bytes, SigningError> sign_detached(const Signer& signer, std::span<const std::uint8_t> data, bool binary) {
  auto sigs = make_detached_signatures(signer, data);
  if (!sigs) return std::unexpected(sigs.error());
  return write_detached_signatures(*sigs, binary);
}

}  // namespace ostrel::openpgp
