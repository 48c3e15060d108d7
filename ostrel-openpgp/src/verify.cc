#include "ostrel/openpgp/verify.h"

#include <algorithm>

#include "base/encoding.h"
#include "crypto.h"
#include "sighash.h"

namespace ostrel::openpgp {

namespace {

using SVE = SignatureValidityError;

SVE sve(SVE::Kind k) {
  SVE e;
  e.kind = k;
  return e;
}

bool is_context_notation(const Notation& n) {
  std::string_view name = context_notation_name();
  return n.name.size() == name.size() && std::equal(n.name.begin(), n.name.end(), name.begin());
}

std::string lossy(const Bytes& b) { return base::utf8_lossy(base::as_text(b)); }

// The key ID reported for a signature no key verified: its first issuer.
std::string issuer_key_id(const SignaturePacket& sig) {
  auto fps = sig.issuer_fingerprints();
  if (!fps.empty()) return fps.front().key_id().to_string();
  auto ids = sig.issuer_key_ids();
  if (!ids.empty()) return ids.front().to_string();
  return {};
}

}  // namespace

std::string VerificationContext::display() const {
  std::string out = "VerificationContext: " + value;
  if (is_required) {
    out += " [REQUIRED]";
    if (required_after) out += " (required after: " + std::to_string(*required_after) + ")";
  }
  return out;
}

VerificationError VerificationResult::to_verification_error() const {
  VerificationError e;
  switch (kind) {
    case Kind::Success:
    case Kind::NotSigned: e.kind = VerificationError::Kind::NotSigned; break;
    case Kind::NoVerifier: e.kind = VerificationError::Kind::NoVerifier; break;
    case Kind::Failed: e.kind = VerificationError::Kind::Failed; break;
    case Kind::BadContext: e.kind = VerificationError::Kind::BadContext; break;
    case Kind::RuntimeError: e.kind = VerificationError::Kind::RuntimeError; break;
  }
  if (kind == Kind::Failed || kind == Kind::BadContext) e.information = information;
  e.error.inner.message = message;
  return e;
}

Expected<void, SignatureContextError> check_signature_context(const VerificationContext& context,
                                                              const SignaturePacket& sig) {
  std::vector<Notation> found;
  for (auto& n : sig.hashed_notations())
    if (is_context_notation(n)) found.push_back(std::move(n));
  SignatureContextError e;
  if (found.size() > 1) {
    e.kind = SignatureContextError::Kind::Multiple;
    for (const auto& n : found) e.values.push_back(lossy(n.value));
    return std::unexpected(e);
  }
  if (found.size() == 1) {
    const Bytes& v = found.front().value;
    if (v.size() == context.value.size() && std::equal(v.begin(), v.end(), context.value.begin())) return {};
    e.kind = SignatureContextError::Kind::Mismatch;
    e.found = lossy(v);
    e.expected = context.display();
    return std::unexpected(e);
  }
  if (context.is_required) {
    auto created = sig.creation_time();
    bool exempt = context.required_after && created && *created <= *context.required_after;
    if (!exempt) {
      e.kind = SignatureContextError::Kind::Required;
      e.expected = context.display();
      return std::unexpected(e);
    }
  }
  return {};
}

namespace {

// Checks 1 to 5 of a signature over data; the context is checked apart.
Expected<void, SVE> check_message_validity(CheckTime date, const SignaturePacket& sig, const KeyPart& key,
                                           const Profile& profile) {
  if (!sig.supported()) {
    SVE e = sve(SVE::Kind::InvalidMessageSignatureType);
    e.value = sig.type;
    e.message_type_unreadable = true;
    return std::unexpected(e);
  }
  if (sig.type != sigtype::kBinary && sig.type != sigtype::kText) {
    SVE e = sve(SVE::Kind::InvalidMessageSignatureType);
    e.value = sig.type;
    return std::unexpected(e);
  }
  if (profile.rejected_message_hash_algorithms.contains(sig.hash_algorithm)) {
    SVE e = sve(SVE::Kind::InvalidHash);
    e.value = sig.hash_algorithm;
    return std::unexpected(e);
  }
  if (auto r = check_signature_validity(date, sig, profile); !r) return r;
  auto created = sig.creation_time();
  if (!created) return std::unexpected(sve(SVE::Kind::NoCreationTime));
  if (*created < key.pub.created) {
    SVE e = sve(SVE::Kind::SignatureOlderThanKey);
    e.date = *created;
    e.creation = key.pub.created;
    return std::unexpected(e);
  }
  return {};
}

// The context step: a given context is compared; without one, a critical
// context notation is refused.
Expected<void, SignatureContextError> check_context_step(const SignaturePacket& sig,
                                                         const std::optional<VerificationContext>& context) {
  if (context) return check_signature_context(*context, sig);
  for (const auto& sp : sig.hashed) {
    if (sp.type != subpacket::kNotation || !sp.critical) continue;
    auto n = parse_notation(sp);
    if (n && is_context_notation(*n)) {
      SignatureContextError e;
      e.kind = SignatureContextError::Kind::UnexpectedCritical;
      e.found = lossy(n->value);
      return std::unexpected(e);
    }
  }
  return {};
}

}  // namespace

Expected<void, MessageSignatureError> check_message_signature(CheckTime date, const SignaturePacket& sig,
                                                              const KeyPart& key,
                                                              const std::optional<VerificationContext>& context,
                                                              const Profile& profile) {
  if (auto r = check_message_validity(date, sig, key, profile); !r) return std::unexpected(r.error());
  if (auto r = check_context_step(sig, context); !r) return std::unexpected(r.error());
  return {};
}

SignatureOutcome verify_signature(CheckTime date, const SignaturePacket& sig, const std::vector<const PublicKey*>& keys,
                                  const SignedData& data, const std::optional<VerificationContext>& context,
                                  const Profile& profile) {
  SignatureOutcome out;
  auto created = sig.creation_time();
  if (!created) {
    out.kind = SignatureOutcome::Kind::Invalid;
    out.validity = sve(SVE::Kind::NoCreationTime);
    return out;
  }
  std::vector<KeyIdentifier> wanted;
  auto fps = sig.issuer_fingerprints();
  if (!fps.empty()) {
    for (auto& fp : fps) wanted.push_back(KeyIdentifier::of_fingerprint(std::move(fp)));
  } else {
    for (const auto& id : sig.issuer_key_ids()) wanted.push_back(KeyIdentifier::of_key_id(id));
  }
  std::vector<SelectedKey> candidates;
  std::vector<KeyValidationError> key_errors;
  for (const PublicKey* key : keys) {
    auto sel = select_verification_keys(key->cert(), std::uint64_t(*created), wanted, SigningUse::Signing, profile);
    if (!sel && profile.retry_future_key_selection &&
        sel.error().text().find("Signature has a creation time in the future") != std::string::npos)
      sel = select_verification_keys(key->cert(), date, wanted, SigningUse::Signing, profile);
    if (sel)
      candidates.insert(candidates.end(), sel->begin(), sel->end());
    else
      key_errors.push_back(sel.error());
  }
  if (candidates.empty()) {
    out.kind = SignatureOutcome::Kind::NoMatchingKey;
    out.key_errors = std::move(key_errors);
    return out;
  }
  Bytes text;
  std::span<const std::uint8_t> bytes = data.bytes;
  if (!data.digest && sig.type == sigtype::kText) {
    text = canonical_text(bytes);
    bytes = text;
  }
  for (const SelectedKey& cand : candidates) {
    out = SignatureOutcome{};
    out.key = cand.key;
    if (data.digest) {
      if (!sig.supported()) {
        out.kind = SignatureOutcome::Kind::Invalid;
        out.validity = sve(SVE::Kind::ConfigAccess);
        continue;
      }
      if (data.digest->size() < 2) {
        out.kind = SignatureOutcome::Kind::Invalid;
        out.validity = sve(SVE::Kind::NoHash);
        continue;
      }
      if ((*data.digest)[0] != sig.left16[0] || (*data.digest)[1] != sig.left16[1]) {
        out.kind = SignatureOutcome::Kind::Invalid;
        out.validity = sve(SVE::Kind::Verification);
        out.validity->impl.message = "Signature quick-check bytes do not match the digest";
        continue;
      }
      if (auto r = verify_digest(cand.key->pub, sig.hash_algorithm, *data.digest, sig); !r) {
        out.kind = SignatureOutcome::Kind::Invalid;
        out.validity = sve(SVE::Kind::Verification);
        out.validity->impl.message = r.error().message();
        continue;
      }
    } else if (auto r = verify_signature_over(sig, cand.key->pub, bytes); !r) {
      out.kind = SignatureOutcome::Kind::Invalid;
      out.validity = sve(SVE::Kind::Verification);
      out.validity->impl.message = r.error().message();
      continue;
    }
    if (auto r = check_message_signature(date, sig, *cand.key, context, profile); !r) {
      if (auto* v = std::get_if<SVE>(&r.error())) {
        out.kind = SignatureOutcome::Kind::Invalid;
        out.validity = *v;
      } else {
        out.kind = SignatureOutcome::Kind::Context;
        out.context = std::get<SignatureContextError>(r.error());
      }
      continue;
    }
    out.kind = SignatureOutcome::Kind::Success;
    return out;
  }
  return out;
}

VerificationResult verify_signatures(const std::vector<SignaturePacket>& sigs, const Verifier& verifier,
                                     const std::vector<SignedData>& data, std::size_t max_verified) {
  VerificationResult result;
  const std::size_t verified = std::min(sigs.size(), max_verified);
  if (verified == 0) {
    result.kind = VerificationResult::Kind::NotSigned;
    result.message = "Missing signature";
    return result;
  }
  std::size_t chosen = verified - 1;
  SignatureOutcome chosen_outcome;
  for (std::size_t i = 0; i < verified; ++i) {
    const SignedData& d = data.size() == sigs.size() ? data[i] : data.front();
    SignatureOutcome o =
        verify_signature(verifier.date, sigs[i], verifier.verification_keys, d, verifier.verification_context,
                         *verifier.profile);
    bool success = o.kind == SignatureOutcome::Kind::Success;
    if (success || i + 1 == verified) {
      chosen = i;
      chosen_outcome = std::move(o);
      if (success) break;
    }
  }
  const SignaturePacket& sig = sigs[chosen];
  VerificationInformation info;
  info.key_id = chosen_outcome.key ? chosen_outcome.key->key_id().to_string() : issuer_key_id(sig);
  info.signature_creation_time = sig.creation_time().value_or(0);
  Bytes packet;
  write_packet(packet, tag::kSignature, sig.write());
  info.signature = std::move(packet);
  switch (chosen_outcome.kind) {
    case SignatureOutcome::Kind::Success:
      result.kind = VerificationResult::Kind::Success;
      for (std::size_t i = 0; i < sigs.size(); ++i)
        if (i != chosen) result.other_signatures.push_back(sigs[i]);
      break;
    case SignatureOutcome::Kind::Invalid:
      result.kind = VerificationResult::Kind::Failed;
      result.message = chosen_outcome.validity->text();
      break;
    case SignatureOutcome::Kind::NoMatchingKey:
      result.kind = VerificationResult::Kind::NoVerifier;
      result.message = list_text(chosen_outcome.key_errors);
      break;
    case SignatureOutcome::Kind::Context:
      result.kind = VerificationResult::Kind::BadContext;
      result.message = chosen_outcome.context->text();
      break;
  }
  result.information = std::move(info);
  return result;
}

namespace {

VerificationResult runtime_error(std::string message) {
  VerificationResult r;
  r.kind = VerificationResult::Kind::RuntimeError;
  r.message = std::move(message);
  return r;
}

// The signature packets of `bytes`. Detached signatures are read packet by
// packet and anything that is not a signature (a marker, padding) is passed
// over; the signature block of a cleartext message must hold signatures only.
enum class OtherPackets { Skip, Refuse };
Result<std::vector<SignaturePacket>> parse_signature_packets(std::span<const std::uint8_t> bytes, OtherPackets others) {
  auto packets = KIVO_TRY(read_packets(bytes));
  std::vector<SignaturePacket> sigs;
  for (const auto& p : packets) {
    if (p.tag != tag::kSignature) {
      if (others == OtherPackets::Skip) continue;
      return base::fail("Malformed signature: unexpected packet of tag " + std::to_string(p.tag));
    }
    sigs.push_back(KIVO_TRY(SignaturePacket::parse(p.body)));
  }
  return sigs;
}

}  // namespace

VerificationResult read_detached_signatures(std::span<const std::uint8_t> signatures, DataEncoding encoding,
                                            const Verifier& verifier, std::span<const std::uint8_t> plaintext) {
  Bytes decoded;
  std::span<const std::uint8_t> bytes = signatures;
  if (resolve_data_encoding(signatures, encoding) == DataEncoding::Armored) {
    auto reader = open_armor_reader(base::as_text(signatures), ArmorBlockType::signature());
    if (!reader) return runtime_error(reader.error().text());
    auto body = reader->read_body();
    if (!body) return runtime_error(body.error().text());
    decoded = std::move(*body);
    bytes = decoded;
  }
  auto sigs = parse_signature_packets(bytes, OtherPackets::Skip);
  if (!sigs) return runtime_error(sigs.error().message());
  return verify_signatures(*sigs, verifier, {SignedData{plaintext, std::nullopt}});
}

VerificationResult verify_detached(const Verifier& verifier, std::span<const std::uint8_t> data,
                                   std::span<const std::uint8_t> signatures, DataEncoding encoding) {
  return read_detached_signatures(signatures, encoding, verifier, data);
}

Expected<std::string, MessageProcessingError> sanitize_plaintext(std::span<const std::uint8_t> text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = char(text[i]);
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (!base::is_valid_utf8(out)) {
    MessageProcessingError e;
    e.kind = MessageProcessingError::Kind::TextSanitization;
    e.impl.message = "stream did not contain valid UTF-8";
    return std::unexpected(e);
  }
  return out;
}

Expected<CleartextVerification, MessageVerificationError> verify_cleartext(const Verifier& verifier,
                                                                           std::string_view message) {
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\n' ||
                              message.back() == '\f' || message.back() == '\r'))
    message.remove_suffix(1);
  auto parsed = parse_cleartext(message);
  auto fail_with = [](MessageProcessingError e) { return std::unexpected(MessageVerificationError{std::move(e)}); };
  if (!parsed) {
    MessageProcessingError e;
    e.kind = MessageProcessingError::Kind::MessageParsing;
    e.impl.message = parsed.error().message();
    return fail_with(std::move(e));
  }
  auto sigs = parse_signature_packets(parsed->signatures, OtherPackets::Refuse);
  if (!sigs) {
    MessageProcessingError e;
    e.kind = MessageProcessingError::Kind::MessageParsing;
    e.impl.message = sigs.error().message();
    return fail_with(std::move(e));
  }
  CleartextVerification out;
  out.result = verify_signatures(*sigs, verifier, {SignedData{base::as_bytes(parsed->signed_text), std::nullopt}});
  auto text = sanitize_plaintext(base::as_bytes(parsed->text));
  if (!text) return fail_with(text.error());
  out.text = std::move(*text);
  return out;
}

}  // namespace ostrel::openpgp
