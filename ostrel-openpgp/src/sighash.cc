#include "sighash.h"

#include "crypto.h"
#include "cursor.h"

namespace ostrel::openpgp {

Bytes canonical_text(std::span<const std::uint8_t> text) {
  Bytes out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint8_t c = text[i];
    if (c == '\r') {
      out.push_back('\r');
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out.push_back('\r');
      out.push_back('\n');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Bytes key_material(const PublicKeyPacket& primary) {
  Bytes out;
  primary.hash_prefix(out);
  return out;
}

Bytes user_id_material(const PublicKeyPacket& primary, const UserIdEntry& uid) {
  Bytes out = key_material(primary);
  out.push_back(uid.attribute ? 0xD1 : 0xB4);
  put_u32(out, std::uint32_t(uid.value.size()));
  put(out, uid.value);
  return out;
}

Bytes binding_material(const PublicKeyPacket& primary, const PublicKeyPacket& subkey) {
  Bytes out = key_material(primary);
  subkey.hash_prefix(out);
  return out;
}

void append_trailer(Bytes& out, const SignaturePacket& sig) {
  std::size_t start = out.size();
  out.push_back(sig.version);
  out.push_back(sig.type);
  out.push_back(sig.algorithm);
  out.push_back(sig.hash_algorithm);
  if (sig.version == 6)
    put_u32(out, std::uint32_t(sig.hashed_raw.size()));
  else
    put_u16(out, std::uint32_t(sig.hashed_raw.size()));
  put(out, sig.hashed_raw);
  std::size_t n = out.size() - start;
  out.push_back(sig.version);
  out.push_back(0xFF);
  put_u32(out, std::uint32_t(n));
}

Result<Bytes> signature_digest(const SignaturePacket& sig, std::span<const std::uint8_t> material) {
  auto h = KIVO_TRY(Hasher::create(sig.hash_algorithm));
  if (sig.version == 6) h.update(sig.salt);
  h.update(material);
  Bytes trailer;
  append_trailer(trailer, sig);
  h.update(trailer);
  return h.finish();
}

Result<void> verify_signature_over(const SignaturePacket& sig, const PublicKeyPacket& signer,
                                   std::span<const std::uint8_t> material) {
  if (!sig.supported()) return base::fail("Unsupported signature version " + std::to_string(sig.version));
  if (sig.version != signer.version && !(sig.version == 4 && signer.version == 4))
    return base::fail("Signature version " + std::to_string(sig.version) + " does not match key version " +
                      std::to_string(signer.version));
  if (sig.version == 6 && sig.salt.size() != signature_salt_length(sig.hash_algorithm))
    return base::fail("Invalid signature salt length");
  auto d = KIVO_TRY(signature_digest(sig, material));
  return verify_digest(signer, sig.hash_algorithm, d, sig);
}

namespace {

// Everything the check of `sig` by `signer` over `material` reads, each
// field with its length.
Bytes check_record(const SignaturePacket& sig, const PublicKeyPacket& signer, std::span<const std::uint8_t> material) {
  Bytes out;
  auto field = [&out](std::span<const std::uint8_t> b) {
    put_u32(out, std::uint32_t(b.size()));
    put(out, b);
  };
  field(material);
  out.insert(out.end(), {sig.version, sig.type, sig.algorithm, sig.hash_algorithm});
  field(sig.hashed_raw);
  field(sig.salt);
  put_u32(out, std::uint32_t(sig.mpis.size()));
  for (const auto& m : sig.mpis) field(m);
  field(sig.native);
  out.insert(out.end(), {signer.version, signer.algorithm});
  field(signer.curve.oid);
  put_u32(out, std::uint32_t(signer.mpis.size()));
  for (const auto& m : signer.mpis) field(m);
  field(signer.native);
  return out;
}

}  // namespace

Result<void> verify_key_signature(const SignaturePacket& sig, const PublicKeyPacket& signer,
                                  std::span<const std::uint8_t> material) {
  Bytes record = check_record(sig, signer, material);
  if (signer.verified.contains(record)) return {};
  // Only a check that passed is kept; a failing one is made again each time.
  auto r = verify_signature_over(sig, signer, material);
  if (r) signer.verified.add(std::move(record));
  return r;
}

Result<void> make_signature(SignaturePacket& sig, const KeyPart& signer, std::span<const std::uint8_t> material) {
  if (!signer.material) return base::fail("The signing key has no secret key material");
  auto d = KIVO_TRY(signature_digest(sig, material));
  sig.left16[0] = d[0];
  sig.left16[1] = d[1];
  return sign_digest(signer.pub, *signer.material, sig.hash_algorithm, d, sig);
}

}  // namespace ostrel::openpgp
