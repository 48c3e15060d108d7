#include <algorithm>
#include <cstring>

#include "esk.h"
#include "ostrel/openpgp/message.h"

namespace ostrel::openpgp {
namespace {

using base::SecretBytes;
using DE = DecryptionError;
using MPE = MessageProcessingError;
using KVE = KeyValidationError;

// Room for packet framing and signatures around literal data of the full
// read limit, so that a plaintext of exactly the limit still decompresses.
constexpr std::size_t kFramingAllowance = 1 << 20;

MPE mpe(MPE::Kind kind, std::string text = {}) {
  MPE e;
  e.kind = kind;
  e.impl.message = std::move(text);
  return e;
}
DE de(DE::Kind kind) {
  DE e;
  e.kind = kind;
  return e;
}
DE de_processing(MPE e) {
  DE out = de(DE::Kind::MessageProcessing);
  out.processing = std::move(e);
  return out;
}
OpenPgpError top(DE e) { return OpenPgpError::of(std::move(e)); }

bool is_esk(std::uint8_t t) { return t == tag::kPkesk || t == tag::kSkesk; }
bool is_encrypted_data(std::uint8_t t) { return t == tag::kSeipd || t == tag::kSymmetricallyEncryptedData; }
bool ignorable(std::uint8_t t) { return t == tag::kMarker || t == tag::kPadding; }

std::vector<PacketView> strip_ignorable(std::vector<PacketView> packets) {
  std::erase_if(packets, [](const PacketView& p) { return ignorable(p.tag); });
  return packets;
}

// Packets and the buffer that holds their bodies (when not the caller's):
// the bodies are views into it, so it moves with them.
template <class Buffer>
struct Framed {
  Buffer buffer;
  std::vector<PacketView> packets;
};
using MessagePackets = Framed<Bytes>;
// Decrypted packets, in the one buffer that holds the plaintext.
using PlainPackets = Framed<SecretBytes>;

// An encrypted message: its key packets.
struct EncryptedParts {
  std::vector<PacketView> key_packets;
};

enum class Shape { Encrypted, Compressed, Literal, Signed };

Result<Shape> classify(const std::vector<PacketView>& packets) {
  if (packets.empty()) return base::fail("Malformed message: no packets");
  std::size_t i = 0;
  while (i < packets.size() && is_esk(packets[i].tag)) ++i;
  if (i < packets.size() && is_encrypted_data(packets[i].tag)) {
    if (i + 1 != packets.size()) return base::fail("Malformed message: packets after the encrypted data");
    return Shape::Encrypted;
  }
  if (i > 0) return base::fail("Malformed message: key packets without encrypted data");
  std::uint8_t t = packets[0].tag;
  if (t == tag::kCompressedData && packets.size() == 1) return Shape::Compressed;
  if (t == tag::kLiteralData && packets.size() == 1) return Shape::Literal;
  if (t == tag::kOnePassSignature || t == tag::kSignature) return Shape::Signed;
  return base::fail("Malformed message: unexpected packet with tag " + std::to_string(t));
}

// The packets of a message as views: into the caller's bytes when they can
// be, else into the decoded armor or a copy of the bytes in which partial
// bodies are joined.
Result<MessagePackets> parse_message_packets(std::span<const std::uint8_t> data, DataEncoding encoding) {
  MessagePackets out;
  if (resolve_data_encoding(data, encoding) == DataEncoding::Armored) {
    auto body = unarmor(data, ArmorBlockType::message());
    if (!body) return base::fail(body.error().text());
    out.buffer = std::move(*body);
  } else {
    auto views = read_packet_views(data);
    if (!views) return std::unexpected(views.error());
    if (*views) out.packets = std::move(**views);
    else out.buffer.assign(data.begin(), data.end());
  }
  if (!out.buffer.empty()) {
    auto packets = read_packets_in_place(out.buffer);
    if (!packets) return std::unexpected(packets.error());
    out.packets = std::move(*packets);
  }
  out.packets = strip_ignorable(std::move(out.packets));
  KIVO_TRY(classify(out.packets));
  return out;
}

// The decrypted (or decompressed) packets framed in their own buffer.
Result<PlainPackets> frame_plaintext(SecretBytes buffer) {
  PlainPackets out;
  out.buffer = std::move(buffer);
  auto packets = read_packets_in_place(out.buffer.mutable_span());
  if (!packets) return std::unexpected(packets.error());
  out.packets = strip_ignorable(std::move(*packets));
  return out;
}

std::optional<KeyIdentifier> recipient_identifier(const PkeskPacket& p) {
  if (p.version == 3) {
    bool zero = std::all_of(p.key_id.bytes.begin(), p.key_id.bytes.end(), [](auto b) { return b == 0; });
    return zero ? KeyIdentifier::wildcard() : KeyIdentifier::of_key_id(p.key_id);
  }
  if (p.version == 6) return p.fingerprint ? KeyIdentifier::of_fingerprint(*p.fingerprint) : KeyIdentifier::wildcard();
  return std::nullopt;
}

bool key_has_identifier(const PrivateKey& key, const KeyIdentifier& id) {
  const Certificate& c = key.cert();
  if (id.matches(c.primary.key_id(), c.primary.fingerprint())) return true;
  for (const auto& s : c.subkeys)
    if (id.matches(s.key.key_id(), s.key.fingerprint())) return true;
  return false;
}

Expected<SessionKey, PkeskDecryptionError> decrypt_pkesk_with_key(const KeyPart& part, const PkeskPacket& pkesk) {
  PkeskDecryptionError e;
  if (part.is_locked() || !part.material) {
    e.kind = PkeskDecryptionError::Kind::LockedKey;
    return std::unexpected(e);
  }
  auto sk = decrypt_pkesk(pkesk, part);
  if (!sk) {
    e.kind = PkeskDecryptionError::Kind::Pkesk;
    e.impl.message = sk.error().message();
    return std::unexpected(e);
  }
  return std::move(*sk);
}

Expected<SessionKey, DE> find_session_key(const EncryptedParts& parts, const Decryptor& d) {
  if (d.session_key) return d.session_key->clone();
  std::vector<DE> errors;
  std::optional<SessionKey> skesk_key;
  std::size_t skesk_tried = 0;
  for (const auto& raw : parts.key_packets) {
    if (raw.tag == tag::kPkesk) {
      auto pkesk = PkeskPacket::parse(raw.body);
      std::optional<KeyIdentifier> id;
      if (pkesk) id = recipient_identifier(*pkesk);
      if (!id) {
        errors.push_back(de(DE::Kind::PkeskNoIssuer));
        continue;
      }
      std::vector<DE> list;
      for (const PrivateKey* key : d.decryption_keys) {
        if (!key_has_identifier(*key, *id)) continue;
        auto candidates = select_decryption_keys(*key, *id, d.accept_forwarding_keys, *d.profile);
        if (!candidates) {
          DE e = de(DE::Kind::KeySelection);
          e.identifier = *id;
          e.key_validation = box(candidates.error());
          list.push_back(std::move(e));
          continue;
        }
        for (const KeyPart* part : *candidates) {
          auto sk = decrypt_pkesk_with_key(*part, *pkesk);
          if (sk) return std::move(*sk);
          DE e = de(DE::Kind::SinglePkeskDecryption);
          e.pkesk = sk.error();
          list.push_back(std::move(e));
        }
      }
      DE e = de(list.empty() ? DE::Kind::PkeskNoMatchingKey : DE::Kind::PkeskDecryption);
      e.identifier = *id;
      e.errors = std::move(list);
      errors.push_back(std::move(e));
    } else {
      if (skesk_key) continue;
      if (d.passphrases.empty()) {
        errors.push_back(de(DE::Kind::NoPassphraseForSkesk));
        continue;
      }
      if (d.profile->max_s2k_trials_per_passphrase && skesk_tried >= *d.profile->max_s2k_trials_per_passphrase) {
        errors.push_back(de(DE::Kind::MaxS2KTrialsPerPassphraseExceeded));
        continue;
      }
      auto skesk = SkeskPacket::parse(raw.body);
      for (const auto& pass : d.passphrases) {
        auto sk = skesk ? decrypt_skesk(*skesk, pass.span()) : std::unexpected(skesk.error());
        if (sk) {
          skesk_key = std::move(*sk);
        } else {
          DE e = de(DE::Kind::SkeskDecryption);
          e.impl.message = sk.error().message();
          errors.push_back(std::move(e));
        }
      }
      ++skesk_tried;
    }
  }
  if (skesk_key) return std::move(*skesk_key);
  if (errors.empty()) errors.push_back(de(DE::Kind::NoKeyPackets));
  DE e = de(DE::Kind::SessionKeyDecryption);
  e.errors = std::move(errors);
  return std::unexpected(std::move(e));
}

// The session-key search and the opening of the encrypted data; returns the
// packets inside.
Expected<PlainPackets, DE> decrypt_session_key(const std::vector<PacketView>& message, const Decryptor& d,
                                               std::size_t limit) {
  if (message.empty() || !(is_esk(message.front().tag) || is_encrypted_data(message.front().tag)))
    return std::unexpected(de(DE::Kind::UnexpectedPlaintext));
  EncryptedParts parts;
  for (std::size_t i = 0; i + 1 < message.size(); ++i) parts.key_packets.push_back(message[i]);
  const PacketView& data = message.back();
  auto key = find_session_key(parts, d);
  if (!key) return std::unexpected(key.error());
  auto invalid = [](std::string text) {
    DE e = de(DE::Kind::InvalidSessionKey);
    e.impl.message = std::move(text);
    return std::unexpected(std::move(e));
  };
  if (data.tag == tag::kSymmetricallyEncryptedData)
    return invalid("Refusing symmetrically encrypted data without integrity protection");
  auto plain = open_seipd(data.body, *key, limit);
  if (!plain) return invalid(plain.error().message());
  auto inner = frame_plaintext(std::move(*plain));
  if (!inner) return invalid(inner.error().message());
  return std::move(*inner);
}

// The data of a literal packet, a view into the packet's body.
Result<std::span<const std::uint8_t>> read_literal(const PacketView& p, std::optional<std::size_t> limit) {
  std::span<const std::uint8_t> b = p.body;
  if (b.size() < 2) return base::fail("Malformed packet: truncated literal data");
  std::size_t name_len = b[1];
  if (b.size() < 2 + name_len + 4) return base::fail("Malformed packet: truncated literal data");
  auto data = b.subspan(2 + name_len + 4);
  if (limit && data.size() > *limit) return base::fail("limit of " + std::to_string(*limit) + " bytes exceeded");
  return data;
}

// The buffer cut down to `data`, a span inside it: the plaintext handed out
// is the buffer it was decrypted into.
SecretBytes keep_only(SecretBytes buffer, std::span<const std::uint8_t> data) {
  std::memmove(buffer.data(), data.data(), data.size());
  base::secure_zero(buffer.data() + data.size(), buffer.size() - data.size());
  buffer.resize(data.size());
  return buffer;
}

Expected<VerifiedData, MPE> process_message(const Decryptor& d, PlainPackets message) {
  std::vector<PacketView>& packets = message.packets;
  auto shape = classify(packets);
  if (!shape) return std::unexpected(mpe(MPE::Kind::MessageParsing, shape.error().message()));
  if (*shape == Shape::Encrypted) return std::unexpected(mpe(MPE::Kind::Encrypted));
  bool decompressed = false;
  auto inflate_one = [&](const PacketView& p) -> Expected<PlainPackets, MPE> {
    if (decompressed) return std::unexpected(mpe(MPE::Kind::Compression));
    decompressed = true;
    std::size_t limit = d.read_limit ? *d.read_limit + kFramingAllowance : SIZE_MAX;
    auto body = decompress(p.body, limit);
    if (!body) {
      std::string text = body.error().message();
      if (text.starts_with("limit of "))
        return std::unexpected(mpe(MPE::Kind::Read, "limit of " + std::to_string(*d.read_limit) + " bytes exceeded"));
      return std::unexpected(mpe(MPE::Kind::Decompression, text));
    }
    auto inner = frame_plaintext(std::move(*body));
    if (!inner) return std::unexpected(mpe(MPE::Kind::Decompression, inner.error().message()));
    auto s = classify(inner->packets);
    if (!s) return std::unexpected(mpe(MPE::Kind::MessageParsing, s.error().message()));
    if (*s == Shape::Encrypted) return std::unexpected(mpe(MPE::Kind::Encrypted));
    if (*s == Shape::Compressed) return std::unexpected(mpe(MPE::Kind::Compression));
    return std::move(*inner);
  };
  if (*shape == Shape::Compressed) {
    auto inner = inflate_one(packets.front());
    if (!inner) return std::unexpected(inner.error());
    message = std::move(*inner);
  }
  // Signed: one-pass or prefixed signatures, the data, trailing signatures.
  std::vector<SignaturePacket> sigs;
  std::size_t ops = 0;
  std::optional<PacketView> data;
  std::vector<SignaturePacket> trailing;
  for (auto& p : packets) {
    if (p.tag == tag::kOnePassSignature && !data) {
      ++ops;
    } else if (p.tag == tag::kSignature) {
      auto sig = SignaturePacket::parse(p.body);
      if (!sig) return std::unexpected(mpe(MPE::Kind::MessageParsing, sig.error().message()));
      (data ? trailing : sigs).push_back(std::move(*sig));
    } else if (!data && (p.tag == tag::kLiteralData || p.tag == tag::kCompressedData)) {
      data = std::move(p);
    } else {
      return std::unexpected(mpe(MPE::Kind::MessageParsing,
                                 "Malformed message: unexpected packet with tag " + std::to_string(p.tag)));
    }
  }
  if (!data) return std::unexpected(mpe(MPE::Kind::MessageParsing, "Malformed message: no literal data"));
  if (data->tag == tag::kCompressedData) {
    auto inner = inflate_one(*data);
    if (!inner) return std::unexpected(inner.error());
    if (inner->packets.size() != 1 || inner->packets.front().tag != tag::kLiteralData)
      return std::unexpected(mpe(MPE::Kind::MessageParsing, "Malformed message: no literal data"));
    data = inner->packets.front();
    message = std::move(*inner);
  }
  if (ops > trailing.size()) return std::unexpected(mpe(MPE::Kind::NotFullyRead));
  // Signatures in one-pass order: the trailing ones come in reverse.
  std::reverse(trailing.begin(), trailing.end());
  for (auto& s : trailing) sigs.push_back(std::move(s));
  auto literal = read_literal(*data, d.read_limit);
  if (!literal) return std::unexpected(mpe(MPE::Kind::Read, literal.error().message()));
  VerifiedData out;
  if (sigs.empty()) {
    out.verification.kind = VerificationResult::Kind::NotSigned;
    out.verification.message = "Message is not signed";
  } else {
    Verifier v(d.profile);
    v.date = d.date;
    v.verification_keys = d.verification_keys;
    v.verification_context = d.verification_context;
    out.verification = verify_signatures(sigs, v, {SignedData{*literal, std::nullopt}},
                                         d.profile->max_signatures_verified);
  }
  out.plaintext = keep_only(std::move(message.buffer), *literal);
  if (d.sanitize_text) {
    auto text = sanitize_plaintext(out.plaintext.span());
    if (!text) return std::unexpected(text.error());
    out.plaintext = SecretBytes::from_string(*text);
    base::secure_zero(text->data(), text->size());
  }
  return out;
}

Expected<VerificationResult, DE> check_detached_signature(const Decryptor& d, const DetachedSignatureInput& input,
                                                          std::span<const std::uint8_t> plaintext) {
  Verifier v(d.profile);
  v.date = d.date;
  v.verification_keys = d.verification_keys;
  v.verification_context = d.verification_context;
  if (input.kind == DetachedSignatureInput::Kind::Plain)
    return read_detached_signatures(input.data, input.encoding, v, plaintext);
  Decryptor inner = d.copy();
  inner.date = local_time_now();
  inner.read_limit = d.profile->read_limit;
  inner.verification_context.reset();
  inner.verification_keys.clear();
  inner.sanitize_text = false;
  inner.detached_signature.reset();
  auto packets = parse_message_packets(input.data, input.encoding);
  if (!packets) return std::unexpected(de_processing(mpe(MPE::Kind::MessageParsing, packets.error().message())));
  if (classify(packets->packets) != Shape::Encrypted) return std::unexpected(de(DE::Kind::NoEncryption));
  auto opened = decrypt_session_key(packets->packets, inner, inner.read_limit.value_or(kDefaultOpenLimit));
  if (!opened) return std::unexpected(opened.error());
  auto processed = process_message(inner, std::move(*opened));
  if (!processed) return std::unexpected(de_processing(processed.error()));
  return read_detached_signatures(processed->plaintext.span(), DataEncoding::Binary, v, plaintext);
}

}  // namespace

Decryptor::Decryptor(ProfileRef p)
    : date(local_time_now()), read_limit(p->read_limit), profile(std::move(p)) {}

Decryptor Decryptor::copy() const {
  Decryptor out(profile);
  out.date = date;
  out.read_limit = read_limit;
  out.verification_context = verification_context;
  out.verification_keys = verification_keys;
  out.sanitize_text = sanitize_text;
  out.decryption_keys = decryption_keys;
  for (const auto& p : passphrases) out.passphrases.push_back(p.clone());
  if (session_key) out.session_key = session_key->clone();
  out.detached_signature = detached_signature;
  out.accept_forwarding_keys = accept_forwarding_keys;
  return out;
}

Expected<std::vector<const KeyPart*>, KVE> select_decryption_keys(const PrivateKey& key, const KeyIdentifier& wanted,
                                                                 bool accept_forwarding_keys, const Profile& profile) {
  const Certificate& cert = key.cert();
  auto primary_cert = check_primary_key_validity(cert, std::nullopt, profile);
  if (!primary_cert) return std::unexpected(primary_cert.error());
  int mode = accept_forwarding_keys ? 1 : 0;
  std::vector<const KeyPart*> out;
  std::vector<KVE> notes;
  auto requirement = [](KVE::Kind kind, KeyId id, KeyRequirementError r) {
    KVE e;
    e.kind = kind;
    e.key_id = id;
    e.requirement = std::move(r);
    return e;
  };
  for (const auto& sub : cert.subkeys) {
    if (!wanted.matches(sub.key.key_id(), sub.key.fingerprint())) {
      KVE e;
      e.kind = KVE::Kind::NoMatchDecryption;
      e.key_id = sub.key.key_id();
      e.wanted_identifier = wanted;
      notes.push_back(std::move(e));
      continue;
    }
    if (sub.key.is_gnu_dummy()) {
      KVE e;
      e.kind = KVE::Kind::NoSecretKeyMaterial;
      e.key_id = sub.key.key_id();
      notes.push_back(std::move(e));
      continue;
    }
    auto binding = check_subkey_binding(sub, cert.primary.pub, std::nullopt, profile);
    if (!binding) {
      notes.push_back(KVE::of(binding.error()));
      continue;
    }
    if (auto r = check_encryption_usage(sub.key.pub, *binding, profile, mode); !r) {
      notes.push_back(requirement(KVE::Kind::SubkeyRequirement, sub.key.key_id(), r.error()));
      continue;
    }
    out.push_back(&sub.key);
  }
  if (auto r = check_encryption_usage(cert.primary.pub, *primary_cert, profile, mode); r) {
    if (cert.primary.is_gnu_dummy()) {
      KVE e;
      e.kind = KVE::Kind::NoSecretKeyMaterial;
      e.key_id = cert.primary.key_id();
      notes.push_back(std::move(e));
    } else {
      out.push_back(&cert.primary);
    }
  } else {
    notes.push_back(requirement(KVE::Kind::PrimaryRequirement, cert.primary.key_id(), r.error()));
  }
  if (!out.empty()) return out;
  KVE e;
  e.kind = KVE::Kind::NoDecryptionKeys;
  e.key_id = cert.primary.key_id();
  e.errors = std::move(notes);
  return std::unexpected(std::move(e));
}

Expected<VerifiedData, OpenPgpError> decrypt(Decryptor& d, std::span<const std::uint8_t> data, DataEncoding encoding) {
  auto packets = parse_message_packets(data, encoding);
  if (!packets) return std::unexpected(top(de_processing(mpe(MPE::Kind::MessageParsing, packets.error().message()))));
  if (classify(packets->packets) != Shape::Encrypted) return std::unexpected(top(de(DE::Kind::NoEncryption)));
  std::size_t limit = d.read_limit ? *d.read_limit + kFramingAllowance : kDefaultOpenLimit;
  auto inner = decrypt_session_key(packets->packets, d, limit);
  if (!inner) return std::unexpected(top(inner.error()));
  std::optional<DetachedSignatureInput> detached = std::move(d.detached_signature);
  d.detached_signature.reset();
  if (!detached) {
    auto out = process_message(d, std::move(*inner));
    if (!out) return std::unexpected(top(de_processing(out.error())));
    return std::move(*out);
  }
  bool sanitize = d.sanitize_text;
  d.sanitize_text = false;
  auto out = process_message(d, std::move(*inner));
  if (!out) return std::unexpected(top(de_processing(out.error())));
  if (detached->encoding == DataEncoding::Auto) detached->encoding = resolve_data_encoding(detached->data, DataEncoding::Auto);
  auto result = check_detached_signature(d, *detached, out->plaintext.span());
  if (!result) return std::unexpected(top(result.error()));
  out->verification = std::move(*result);
  if (sanitize) {
    auto text = sanitize_plaintext(out->plaintext.span());
    if (!text) return std::unexpected(top(de_processing(text.error())));
    out->plaintext = SecretBytes::from_string(*text);
  }
  return std::move(*out);
}

}  // namespace ostrel::openpgp
