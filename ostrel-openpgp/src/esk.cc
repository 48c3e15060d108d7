/*
 * Recovers and wraps OpenPGP session keys, encrypts and decrypts message data with them, and
 * compresses or expands the contents. When reading, a parsed PKESK or SKESK packet goes with a
 * private key or passphrase to decrypt_pkesk or decrypt_skesk, the resulting SessionKey goes to
 * open_seipd, and a compressed body goes to decompress. Writing runs the other way through
 * compress, a seal function and encrypt_pkesk or encrypt_skesk. A V3 session key names its own
 * cipher, while a V6 key leaves that to the data packet, so the key's version decides which
 * packets it fits. Nothing is kept between calls.
 */
#include "esk.h"

#include <bzlib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstring>

#include "crypto.h"
#include "cursor.h"

namespace ostrel::openpgp {
namespace {

using base::Error;
using base::fail;
using base::SecretBytes;

// The one text of every failure to recover a session key from a PKESK with
// a key that exists: padding, sizes and checksums are not told apart.
constexpr std::string_view kOpaquePkesk = "Failed to decrypt session key";

// Adds the key bytes modulo 65536. Sixteen bytes of 0xFF give 16 * 255 = 4080, or 0x0FF0.
// pack_session_key writes this sum and unpack_session_key compares it, so both must cover the key
// bytes alone, without the algorithm byte.
std::uint16_t checksum(std::span<const std::uint8_t> key) {
  std::uint32_t sum = 0;
  for (auto b : key) sum += b;
  return std::uint16_t(sum & 0xFFFF);
}

// Picks the AES key wrap variant by key length in bytes. The null result doubles as a test:
// ecdh_kek calls this to refuse a cipher whose key size has no wrap variant.
const EVP_CIPHER* wrap_cipher(std::size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_wrap();
    case 24: return EVP_aes_192_wrap();
    case 32: return EVP_aes_256_wrap();
    default: return nullptr;
  }
}

// Wraps or unwraps with AES key wrap, which works on 8-byte blocks and adds one block: a 16-byte
// key becomes 24 bytes and comes back as 16. Input must be a multiple of 8 and at least 16 bytes
// long. On unwrapping, the cipher's built-in integrity check makes a wrong key fail here instead
// of yielding garbage.
Result<Bytes> key_wrap(std::span<const std::uint8_t> kek, std::span<const std::uint8_t> data, bool wrap) {
  const EVP_CIPHER* c = wrap_cipher(kek.size());
  if (!c) return fail("Unsupported key wrap key size");
  if (data.size() % 8 != 0 || data.size() < 16) return fail(std::string(kOpaquePkesk));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // OpenSSL makes wrap modes an explicit opt-in on the context, so the flag has to be set before
  // the cipher is initialised.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex(ctx.get(), c, nullptr, kek.data(), nullptr, wrap ? 1 : 0) <= 0)
    return fail(std::string(kOpaquePkesk));
  // The extra 16 bytes leave room for the block that wrapping adds. Unwrapping gives less than the
  // input, and the resize below cuts both cases to the count the cipher reports.
  Bytes out(data.size() + 16);
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size())) <= 0 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) <= 0) {
    // A failed unwrap may already have written key bytes to the buffer, so it is wiped before it
    // is freed.
    base::secure_zero(out.data(), out.size());
    return fail(std::string(kOpaquePkesk));
  }
  out.resize(std::size_t(n + m));
  return out;
}

// Runs the key agreement between a private key and a peer's public key. Encrypting passes the
// ephemeral key as `priv` and the recipient as `peer`; decrypting passes the recipient's private
// key and the received ephemeral point. Both orders give the same secret.
Result<SecretBytes> derive_shared(EVP_PKEY* priv, EVP_PKEY* peer) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr));
  std::size_t n = 0;
  // The derive call with a null buffer asks for the size alone. The second call stores the real
  // length in `n`, and the result is cut to it.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0)
    return fail(openssl_error("Key agreement failed"));
  SecretBytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0) return fail(openssl_error("Key agreement failed"));
  out.resize(n);
  return out;
}

// A fresh key pair on the same curve as `pub` (X25519, X448, or a NIST curve).
Result<PkeyPtr> ephemeral_like(EVP_PKEY* recipient) {
  // The context is built from the recipient key itself, so its type and curve carry over to the
  // new pair and the agreement in derive_shared gets matching keys.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, recipient, nullptr));
  EVP_PKEY* out = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &out) <= 0)
    return fail(openssl_error("Failed to generate an ephemeral key"));
  return PkeyPtr(out);
}

// Returns the public key as the packet carries it. `raw` is for X25519 and X448, whose keys are
// plain byte strings; the other branch gives the encoded point of a NIST curve. In both, a first
// call finds the length and a second fills the buffer.
Result<Bytes> encoded_public(EVP_PKEY* key, bool raw) {
  std::size_t n = 0;
  if (raw) {
    if (EVP_PKEY_get_raw_public_key(key, nullptr, &n) <= 0) return fail(openssl_error("Failed to read public key"));
    Bytes out(n);
    EVP_PKEY_get_raw_public_key(key, out.data(), &n);
    return out;
  }
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n) <= 0)
    return fail(openssl_error("Failed to read public key"));
  Bytes out(n);
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), n, &n);
  return out;
}

// The KEK of an ECDH key: the hash of the counter, the shared secret and the
// parameters that bind it to the recipient key.
Result<SecretBytes> ecdh_kek(const PublicKeyPacket& pub, std::span<const std::uint8_t> shared) {
  // The KDF field must begin with the byte 1; the next two bytes name the hash and the cipher used
  // for the key wrap. The size test has to come first, since all three bytes are read.
  if (pub.kdf.size() < 3 || pub.kdf[0] != 1) return fail("Unsupported ECDH KDF parameters");
  std::uint8_t h = pub.kdf[1], cipher = pub.kdf[2];
  Bytes param;
  // From here to the fingerprint, the order and the length bytes are part of the hash input.
  // Sender and recipient build it separately, so one differing byte gives another KEK and the
  // unwrap fails.
  param.push_back(std::uint8_t(pub.curve.oid.size()));
  put(param, pub.curve.oid);
  param.push_back(pk::kEcdh);
  param.push_back(std::uint8_t(pub.kdf.size()));
  put(param, pub.kdf);
  const char anon[] = "Anonymous Sender    ";
  // The array also holds a terminating zero, so the end is given as 20 to take the text with its
  // four trailing spaces and leave the zero out.
  param.insert(param.end(), anon, anon + 20);
  Fingerprint fp = pub.fingerprint();
  // At most 20 fingerprint bytes are used: a 20-byte fingerprint goes in whole, and a 32-byte one
  // is cut to its first 20.
  put(param, std::span<const std::uint8_t>(fp.bytes).first(std::min<std::size_t>(fp.bytes.size(), 20)));
  auto hasher = KIVO_TRY(Hasher::create(h));
  const std::uint8_t counter[4] = {0, 0, 0, 1};
  hasher.update(counter);
  hasher.update(shared);
  hasher.update(param);
  Bytes d = hasher.finish();
  std::size_t len = cipher_key_size(cipher);
  // The KEK is the front of the digest, so the digest must be long enough. With a 32-byte hash and
  // a 16-byte cipher key the first 16 bytes are kept; a 20-byte hash with a 32-byte key is
  // refused. A length of 0 means the cipher is unknown.
  if (len == 0 || len > d.size() || !wrap_cipher(len)) return fail("Unsupported ECDH KDF parameters");
  SecretBytes kek{std::span<const std::uint8_t>(d).first(len)};
  base::secure_zero(d.data(), d.size());
  return kek;
}

// The HKDF key wrap key of X25519 and X448.
Result<SecretBytes> native_kek(std::uint8_t algorithm, std::span<const std::uint8_t> ephemeral,
                               std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> shared) {
  // The input is the ephemeral key, the recipient key and the shared secret, in that order.
  // Encryption and decryption both come through here, which keeps the order equal on both sides
  // and binds the KEK to both public keys.
  Bytes ikm;
  put(ikm, ephemeral);
  put(ikm, recipient);
  put(ikm, shared);
  std::string_view info = algorithm == pk::kX25519 ? "OpenPGP X25519" : "OpenPGP X448";
  std::span<const std::uint8_t> info_bytes(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  // A placeholder that both branches below replace. Keeping one result variable lets success and
  // failure alike reach the wipe of `ikm` at the end.
  Result<SecretBytes> out = std::unexpected(Error("unreachable"));
  if (algorithm == pk::kX25519) {
    out = hkdf_sha256(ikm, {}, info_bytes, 16);
  } else {
    // X448 uses HKDF with SHA-512 and a 32-byte result, which selects AES-256 in key_wrap. The
    // X25519 branch takes 16 bytes from SHA-256 and so selects AES-128. Neither passes a salt.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "HKDF", nullptr));
    SecretBytes k(32);
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha512()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), int(ikm.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info_bytes.data(), int(info_bytes.size())) <= 0) {
      out = fail(openssl_error("HKDF failed"));
    } else {
      std::size_t n = 32;
      if (EVP_PKEY_derive(ctx.get(), k.data(), &n) <= 0) out = fail(openssl_error("HKDF failed"));
      else out = std::move(k);
    }
  }
  base::secure_zero(ikm.data(), ikm.size());
  return out;
}

// Session key and checksum as carried by RSA and ECDH: [algorithm] key sum.
Result<SessionKey> unpack_session_key(std::span<const std::uint8_t> m, std::uint8_t pkesk_version) {
  // With version 3, a 16-byte key arrives as 1 + 16 + 2 = 19 bytes: `off` is 1 and the key span is
  // 19 - 1 - 2 = 16. With version 6 there is no algorithm byte, so 18 bytes carry the same key and
  // `symmetric` is not filled in here.
  SessionKey out;
  std::size_t off = 0;
  if (pkesk_version == 3) {
    if (m.empty()) return fail(std::string(kOpaquePkesk));
    out.version = SessionKey::Version::V3;
    out.symmetric = m[0];
    off = 1;
  } else {
    out.version = SessionKey::Version::V6;
  }
  // Asks for the two checksum bytes and at least one key byte. It must precede the subspan, whose
  // length would otherwise wrap below zero.
  if (m.size() < off + 2 + 1) return fail(std::string(kOpaquePkesk));
  auto key = m.subspan(off, m.size() - off - 2);
  // The algorithm byte has to agree with the key length. An unknown algorithm has size 0 and fails
  // too, because the key holds at least one byte by now.
  if (pkesk_version == 3 && cipher_key_size(out.symmetric) != key.size()) return fail(std::string(kOpaquePkesk));
  std::uint16_t want = std::uint16_t((m[m.size() - 2] << 8) | m[m.size() - 1]);
  if (checksum(key) != want) return fail(std::string(kOpaquePkesk));
  out.key = SecretBytes(key);
  return out;
}

// The inverse of unpack_session_key, with the checksum stored high byte first. X25519 and X448 do
// not use it, since they wrap the bare key.
SecretBytes pack_session_key(const SessionKey& key, std::uint8_t pkesk_version) {
  SecretBytes m;
  if (pkesk_version == 3) m.push_back(key.symmetric);
  m.append(key.key.span());
  std::uint16_t sum = checksum(key.key.span());
  m.push_back(std::uint8_t(sum >> 8));
  m.push_back(std::uint8_t(sum));
  return m;
}

// PKCS#5 padding to a multiple of 8 for the key wrap.
SecretBytes pad8(SecretBytes m) {
  // Between 1 and 8 bytes are added, each holding the count. A version 3 AES-128 key packs to 19
  // bytes and gets five bytes of 5, making 24. A length that is already a multiple of 8 gets eight
  // more, so unpad8 can rely on the last byte being padding.
  std::size_t pad = 8 - m.size() % 8;
  for (std::size_t i = 0; i < pad; ++i) m.push_back(std::uint8_t(pad));
  return m;
}

Result<SecretBytes> unpad8(std::span<const std::uint8_t> m) {
  if (m.empty()) return fail(std::string(kOpaquePkesk));
  std::uint8_t pad = m.back();
  // The bound by m.size() keeps the subtraction in the loop from wrapping. A pad equal to the
  // whole input is let through and leaves an empty message, which unpack_session_key then refuses.
  if (pad == 0 || pad > 8 || pad > m.size()) return fail(std::string(kOpaquePkesk));
  // Differences are gathered over the whole padding before the one test, so the loop does not stop
  // at the first wrong byte.
  std::uint8_t bad = 0;
  for (std::size_t i = m.size() - pad; i < m.size(); ++i) bad |= std::uint8_t(m[i] ^ pad);
  if (bad) return fail(std::string(kOpaquePkesk));
  return SecretBytes(m.first(m.size() - pad));
}

// Other algorithm ids, including any other RSA one, fall through to the unsupported-algorithm
// error in decrypt_pkesk and encrypt_pkesk.
bool is_rsa_encrypt(std::uint8_t a) { return a == pk::kRsaEncryptSign || a == pk::kRsaEncrypt; }

}  // namespace

// ---- PKESK ----------------------------------------------------------------

Result<PkeskPacket> PkeskPacket::parse(std::span<const std::uint8_t> body) {
  // Reads the version, the recipient and the algorithm, and keeps the rest unparsed in `fields`.
  // Their layout depends on the algorithm and is read by decrypt_pkesk, so a packet with an
  // unknown algorithm still parses and can be written back.
  Cursor c(body);
  PkeskPacket p;
  p.version = KIVO_TRY(c.u8("PKESK version"));
  if (p.version == 3) {
    auto id = KIVO_TRY(c.take(8, "PKESK key ID"));
    p.key_id = KeyId::from(id);
  } else if (p.version == 6) {
    std::uint8_t n = KIVO_TRY(c.u8("PKESK recipient length"));
    // The length byte counts the key version byte as well, so it is 21 for a version 4 key and 33
    // for a version 6 key. Zero means that no recipient is named, and `fingerprint` stays unset.
    if (n > 0) {
      Fingerprint fp;
      fp.version = KIVO_TRY(c.u8("PKESK key version"));
      fp.bytes = KIVO_TRY(c.bytes(n - 1, "PKESK fingerprint"));
      if (!((fp.version == 6 && fp.bytes.size() == 32) || (fp.version == 4 && fp.bytes.size() == 20)))
        return fail("Malformed packet: PKESK fingerprint does not fit its key version");
      p.fingerprint = std::move(fp);
    }
  } else {
    return fail("Unsupported PKESK version " + std::to_string(p.version));
  }
  p.algorithm = KIVO_TRY(c.u8("PKESK algorithm"));
  p.fields = Bytes(c.rest().begin(), c.rest().end());
  return p;
}

// Mirrors parse. In the version 6 form an unset fingerprint becomes a single zero length byte,
// which parse reads back as unset.
Bytes PkeskPacket::write() const {
  Bytes out{version};
  if (version == 3) {
    put(out, key_id.bytes);
  } else if (fingerprint) {
    out.push_back(std::uint8_t(fingerprint->bytes.size() + 1));
    out.push_back(fingerprint->version);
    put(out, fingerprint->bytes);
  } else {
    out.push_back(0);
  }
  out.push_back(algorithm);
  put(out, fields);
  return out;
}

// Opens the session key with one private key, which must be unlocked and of the algorithm the
// packet names. Each algorithm branch reads its own layout from `fields` and refuses trailing
// bytes before using the key. Faults in that outer layout have their own messages, while bad
// padding, sizes and checksums of the recovered key share kOpaquePkesk.
Result<SessionKey> decrypt_pkesk(const PkeskPacket& pkesk, const KeyPart& part) {
  const PublicKeyPacket& pub = part.pub;
  if (!part.material) return fail("Unexpected locked key");
  if (pkesk.algorithm != pub.algorithm) return fail("PKESK algorithm does not match the key");
  auto priv = KIVO_TRY(private_pkey(pub, *part.material));
  Cursor c(pkesk.fields);
  if (is_rsa_encrypt(pub.algorithm)) {
    Bytes m = KIVO_TRY(c.mpi("RSA session key"));
    if (!c.empty()) return fail("Malformed packet: trailing PKESK data");
    // The ciphertext as a big-endian integer of the modulus size.
    std::size_t k = pub.mpis[0].size();
    // An MPI drops leading zero bytes, but RSA decryption wants the full modulus length. With a
    // 256-byte modulus and a 255-byte value, one zero goes in front. The size test comes first
    // because k - m.size() would wrap for a longer value.
    if (m.size() > k) return fail(std::string(kOpaquePkesk));
    Bytes padded(k - m.size(), 0);
    put(padded, m);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
      return fail(std::string(kOpaquePkesk));
    std::size_t n = k;
    SecretBytes out(k);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, padded.data(), padded.size()) <= 0)
      return fail(std::string(kOpaquePkesk));
    // The buffer was sized for the whole modulus; `n` now holds the message length without the RSA
    // padding. The cut matters because unpack_session_key finds the checksum at the end.
    out.resize(n);
    return unpack_session_key(out.span(), pkesk.version);
  }
  if (pub.algorithm == pk::kEcdh) {
    Bytes point = KIVO_TRY(c.mpi("ECDH ephemeral point"));
    std::uint8_t n = KIVO_TRY(c.u8("ECDH wrapped key length"));
    auto wrapped = KIVO_TRY(c.take(n, "ECDH wrapped key"));
    if (!c.empty()) return fail("Malformed packet: trailing PKESK data");
    // Copying the recipient key keeps its algorithm and curve, and replacing the MPIs puts the
    // sender's point in place of the recipient's. public_pkey can then build the peer key on the
    // right curve.
    PublicKeyPacket eph = pub;
    eph.mpis = {point};
    auto peer = KIVO_TRY(public_pkey(eph));
    auto shared = KIVO_TRY(derive_shared(priv.get(), peer.get()));
    // Takes `pub` and not `eph`: the KDF input includes the recipient's fingerprint, and the
    // sender computed the KEK with that one.
    auto kek = KIVO_TRY(ecdh_kek(pub, shared.span()));
    auto m = KIVO_TRY(key_wrap(kek.span(), wrapped, false));
    // The result is checked only after `m` is wiped, so the unwrapped key is cleared on the
    // failure path as well.
    auto unpadded = unpad8(m);
    base::secure_zero(m.data(), m.size());
    if (!unpadded) return std::unexpected(unpadded.error());
    return unpack_session_key(unpadded->span(), pkesk.version);
  }
  if (pub.algorithm == pk::kX25519 || pub.algorithm == pk::kX448) {
    std::size_t len = pub.algorithm == pk::kX25519 ? 32 : 56;
    auto ephemeral = KIVO_TRY(c.take(len, "ephemeral key"));
    std::uint8_t n = KIVO_TRY(c.u8("wrapped key length"));
    SessionKey out;
    if (pkesk.version == 3) {
      // In version 3 the length counts the algorithm byte in front of the wrapped key. A 16-byte
      // key wraps to 24 bytes, so `n` is 25 here and 24 after the decrement; in version 6 it is 24
      // from the start. The test for zero keeps the decrement from wrapping to 255.
      if (n < 1) return fail("Malformed packet: empty wrapped key");
      out.symmetric = KIVO_TRY(c.u8("session key algorithm"));
      --n;
      out.version = SessionKey::Version::V3;
    } else {
      out.version = SessionKey::Version::V6;
    }
    auto wrapped = KIVO_TRY(c.take(n, "wrapped key"));
    if (!c.empty()) return fail("Malformed packet: trailing PKESK data");
    auto peer = KIVO_TRY(public_pkey(PublicKeyPacket{.algorithm = pub.algorithm, .native = Bytes(ephemeral.begin(), ephemeral.end())}));
    auto shared = KIVO_TRY(derive_shared(priv.get(), peer.get()));
    auto kek = KIVO_TRY(native_kek(pub.algorithm, ephemeral, pub.native, shared.span()));
    auto key = KIVO_TRY(key_wrap(kek.span(), wrapped, false));
    out.key = SecretBytes(key);
    base::secure_zero(key.data(), key.size());
    // The algorithm byte travels outside the wrap, so its key size is compared with the key that
    // came out. A V6 key has no such byte; aead_setup checks its length against the cipher of the
    // data packet.
    if (out.version == SessionKey::Version::V3 && cipher_key_size(out.symmetric) != out.key.size())
      return fail(std::string(kOpaquePkesk));
    return out;
  }
  return fail("Unsupported public key algorithm " + public_key_algorithm_name(pub.algorithm) + " for decryption");
}

// Wraps the session key for one recipient and fills in the fields that decrypt_pkesk reads.
// Version 3 names the recipient by key ID, other versions by fingerprint. Elliptic curve
// recipients get a new ephemeral key on each call, so repeated calls give different packets.
Result<PkeskPacket> encrypt_pkesk(std::uint8_t version, const KeyPart& recipient, const SessionKey& key) {
  const PublicKeyPacket& pub = recipient.pub;
  PkeskPacket p;
  p.version = version;
  p.algorithm = pub.algorithm;
  if (version == 3) p.key_id = pub.key_id();
  else p.fingerprint = pub.fingerprint();
  auto pkey = KIVO_TRY(public_pkey(pub));
  if (is_rsa_encrypt(pub.algorithm)) {
    SecretBytes m = pack_session_key(key, version);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    std::size_t n = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, m.data(), m.size()) <= 0)
      return fail(openssl_error("RSA encryption failed"));
    // The first encrypt call gave the largest possible output size; the second sets the true one
    // before the MPI is written.
    Bytes out(n);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, m.data(), m.size()) <= 0)
      return fail(openssl_error("RSA encryption failed"));
    out.resize(n);
    write_mpi(p.fields, out);
    return p;
  }
  if (pub.algorithm == pk::kEcdh) {
    bool x25519 = pub.curve == Curve::curve25519_legacy();
    auto eph = KIVO_TRY(ephemeral_like(pkey.get()));
    auto shared = KIVO_TRY(derive_shared(eph.get(), pkey.get()));
    Bytes point = KIVO_TRY(encoded_public(eph.get(), x25519));
    // The prefix byte marks a native Curve25519 point. It also keeps the length fixed: a key
    // starting with a zero byte would lose that byte as an MPI, whereas with 0x40 in front all 33
    // bytes survive.
    if (x25519) point.insert(point.begin(), 0x40);
    auto kek = KIVO_TRY(ecdh_kek(pub, shared.span()));
    // Packing comes before padding, since the key wrap needs a multiple of 8. For a V3 AES-256
    // key, 1 + 32 + 2 = 35 bytes are padded to 40 and wrapped to 48, which fits the one-byte
    // length below.
    SecretBytes m = pad8(pack_session_key(key, version));
    Bytes wrapped = KIVO_TRY(key_wrap(kek.span(), m.span(), true));
    write_mpi(p.fields, point);
    p.fields.push_back(std::uint8_t(wrapped.size()));
    put(p.fields, wrapped);
    return p;
  }
  if (pub.algorithm == pk::kX25519 || pub.algorithm == pk::kX448) {
    auto eph = KIVO_TRY(ephemeral_like(pkey.get()));
    auto shared = KIVO_TRY(derive_shared(eph.get(), pkey.get()));
    Bytes ephemeral = KIVO_TRY(encoded_public(eph.get(), true));
    auto kek = KIVO_TRY(native_kek(pub.algorithm, ephemeral, pub.native, shared.span()));
    // The key goes into the wrap bare, without algorithm, checksum or padding. AES key lengths are
    // multiples of 8 already, and the wrap has its own integrity check.
    Bytes wrapped = KIVO_TRY(key_wrap(kek.span(), key.key.span(), true));
    put(p.fields, ephemeral);
    if (version == 3) {
      // The length includes the algorithm byte that follows it, as decrypt_pkesk expects when it
      // takes one off.
      p.fields.push_back(std::uint8_t(wrapped.size() + 1));
      p.fields.push_back(key.symmetric);
    } else {
      p.fields.push_back(std::uint8_t(wrapped.size()));
    }
    put(p.fields, wrapped);
    return p;
  }
  return fail("Unsupported public key algorithm " + public_key_algorithm_name(pub.algorithm) + " for encryption");
}

// ---- SKESK ----------------------------------------------------------------

Result<SkeskPacket> SkeskPacket::parse(std::span<const std::uint8_t> body) {
  Cursor c(body);
  SkeskPacket p;
  p.version = KIVO_TRY(c.u8("SKESK version"));
  if (p.version == 4) {
    p.symmetric = KIVO_TRY(c.u8("SKESK algorithm"));
    std::size_t used = 0;
    // read_s2k works on the remaining bytes without moving the cursor and reports in `used` how
    // many it needed. The take below then steps over them, leaving the encrypted key as the rest.
    // That rest may be empty, which decrypt_skesk treats as a case of its own.
    p.s2k = KIVO_TRY(read_s2k(c.rest(), std::nullopt, used));
    if (auto r = c.take(used, "S2K"); !r) return std::unexpected(r.error());
    p.encrypted_key = Bytes(c.rest().begin(), c.rest().end());
    return p;
  }
  if (p.version == 6) {
    std::uint8_t count = KIVO_TRY(c.u8("SKESK field length"));
    // Marks the place just after the count byte. The count covers everything from here through the
    // nonce: an 11-byte S2K and a 15-byte nonce give 3 + 11 + 15 = 29, the sum that write()
    // stores.
    std::size_t start = c.position();
    p.symmetric = KIVO_TRY(c.u8("SKESK algorithm"));
    p.aead_mode = KIVO_TRY(c.u8("SKESK AEAD mode"));
    std::uint8_t s2k_len = KIVO_TRY(c.u8("S2K length"));
    auto s2k_bytes = KIVO_TRY(c.take(s2k_len, "S2K"));
    std::size_t used = 0;
    p.s2k = KIVO_TRY(read_s2k(s2k_bytes, s2k_len, used));
    std::size_t nonce = aead_nonce_length(p.aead_mode);
    // The nonce carries no length of its own, so an unknown mode leaves no way to find where it
    // ends and has to be refused at this point.
    if (nonce == 0) return fail("Unsupported AEAD mode " + std::to_string(p.aead_mode));
    p.iv = KIVO_TRY(c.bytes(nonce, "SKESK nonce"));
    if (c.position() - start != count) return fail("Malformed packet: SKESK field length does not match");
    p.encrypted_key = Bytes(c.rest().begin(), c.rest().end());
    // The encrypted key ends in a 16-byte authentication tag, so anything shorter cannot be
    // complete.
    if (p.encrypted_key.size() < 16) return fail("Malformed packet: truncated SKESK key");
    return p;
  }
  return fail("Unsupported SKESK version " + std::to_string(p.version));
}

// The version 4 form has no length bytes, because its S2K describes its own size. The other form
// states the combined length first and the S2K length before the S2K.
Bytes SkeskPacket::write() const {
  Bytes out{version};
  Bytes s2k_bytes = s2k.write();
  if (version == 4) {
    out.push_back(symmetric);
    put(out, s2k_bytes);
  } else {
    out.push_back(std::uint8_t(3 + s2k_bytes.size() + iv.size()));
    out.push_back(symmetric);
    out.push_back(aead_mode);
    out.push_back(std::uint8_t(s2k_bytes.size()));
    put(out, s2k_bytes);
    put(out, iv);
  }
  put(out, encrypted_key);
  return out;
}

namespace {
// The packet's header byte (0xC0 plus packet type 3), version, cipher and mode. It serves both as
// the HKDF info and as the data authenticated with the key, so a change to any of these bytes
// makes decryption fail.
Bytes skesk6_info(const SkeskPacket& p) { return {0xC3, p.version, p.symmetric, p.aead_mode}; }
}  // namespace

// Turns a passphrase into the session key. The S2K output is sized for the packet's cipher. In
// version 4 it is the session key itself or decrypts it; in version 6 it goes through HKDF first
// and the key is then authenticated.
Result<SessionKey> decrypt_skesk(const SkeskPacket& skesk, std::span<const std::uint8_t> passphrase) {
  std::size_t key_len = cipher_key_size(skesk.symmetric);
  if (key_len == 0) return fail("Unsupported symmetric algorithm " + symmetric_algorithm_name(skesk.symmetric));
  auto derived = KIVO_TRY(derive_s2k_key(skesk.s2k, passphrase, key_len));
  SessionKey out;
  if (skesk.version == 4) {
    out.version = SessionKey::Version::V3;
    // With no encrypted key, the passphrase-derived key is the session key, and the packet's
    // cipher is the message cipher.
    if (skesk.encrypted_key.empty()) {
      out.symmetric = skesk.symmetric;
      out.key = std::move(derived);
      return out;
    }
    Bytes iv(cipher_block_size(skesk.symmetric), 0);
    auto plain = KIVO_TRY(cfb_decrypt(skesk.symmetric, derived.span(), iv, skesk.encrypted_key));
    // The plaintext is an algorithm byte and the key, so a 17-byte result must name a cipher with
    // a 16-byte key. That cipher may differ from the packet's own. CFB authenticates nothing, so a
    // wrong passphrase can pass this test by chance and then shows up when the data is opened.
    if (plain.size() < 2) return fail("Invalid session key");
    out.symmetric = plain[0];
    if (cipher_key_size(out.symmetric) != plain.size() - 1) return fail("Invalid session key");
    out.key = SecretBytes(plain.span().subspan(1));
    return out;
  }
  Bytes info = skesk6_info(skesk);
  auto kek = KIVO_TRY(hkdf_sha256(derived.span(), {}, info, key_len));
  auto key = aead_decrypt(skesk.symmetric, skesk.aead_mode, kek.span(), skesk.iv, info, skesk.encrypted_key);
  if (!key) return fail("Failed to decrypt the session key: wrong passphrase or corrupted packet");
  // The packet's cipher protects the session key and says nothing about the message cipher, so
  // `symmetric` is not set for a V6 key.
  out.version = SessionKey::Version::V6;
  out.key = std::move(*key);
  return out;
}

Result<SkeskPacket> encrypt_skesk(const SessionKey& key, std::optional<AeadCiphersuite> aead,
                                  std::span<const std::uint8_t> passphrase, const S2k& s2k) {
  SkeskPacket p;
  p.s2k = s2k;
  // The session key's version picks the packet form. A V3 key gives a version 4 packet, encrypted
  // with the message cipher itself, and `aead` is ignored. Its algorithm byte goes in front of the
  // key, where decrypt_skesk looks for it.
  if (key.version == SessionKey::Version::V3) {
    p.version = 4;
    p.symmetric = key.symmetric;
    std::size_t key_len = cipher_key_size(p.symmetric);
    auto derived = KIVO_TRY(derive_s2k_key(s2k, passphrase, key_len));
    SecretBytes plain;
    plain.push_back(key.symmetric);
    plain.append(key.key.span());
    Bytes iv(cipher_block_size(p.symmetric), 0);
    p.encrypted_key = KIVO_TRY(cfb_encrypt(p.symmetric, derived.span(), iv, plain.span()));
    return p;
  }
  if (!aead) return fail("missing aead algorithm for v6 session key");
  p.version = 6;
  p.symmetric = aead->symmetric;
  p.aead_mode = aead->mode;
  std::size_t key_len = cipher_key_size(p.symmetric);
  auto derived = KIVO_TRY(derive_s2k_key(s2k, passphrase, key_len));
  // Must follow the assignments of version, cipher and mode, because the info bytes are read from
  // the packet. decrypt_skesk rebuilds them from the parsed fields.
  Bytes info = skesk6_info(p);
  auto kek = KIVO_TRY(hkdf_sha256(derived.span(), {}, info, key_len));
  p.iv.resize(aead_nonce_length(p.aead_mode));
  // The nonce is sized for the mode first, then filled. It travels in the packet, since the reader
  // cannot derive it.
  if (auto r = random_bytes(p.iv); !r) return std::unexpected(r.error());
  p.encrypted_key = KIVO_TRY(aead_encrypt(p.symmetric, p.aead_mode, kek.span(), p.iv, info, key.key.span()));
  return p;
}

// ---- SEIPD ----------------------------------------------------------------

namespace {

// Shared by the quick check, the MDC header test and the digest comparison in open_v1, so the
// message does not tell which of them failed.
constexpr std::string_view kMdcFailure = "Modification detected: the integrity check of the encrypted data failed";
constexpr std::string_view kAeadFailure = "Modification detected: an authentication tag of the encrypted data failed";

// `data` starts after the version byte. The session key must be a V3 one, because this format has
// no cipher field and takes the cipher from the key.
Result<SecretBytes> open_v1(std::span<const std::uint8_t> data, const SessionKey& key, std::size_t limit) {
  if (key.version != SessionKey::Version::V3) return fail("A version 6 session key cannot open version 1 data");
  std::uint8_t s = key.symmetric;
  std::size_t bs = cipher_block_size(s);
  if (bs == 0 || cipher_key_size(s) != key.key.size())
    return fail("Unsupported symmetric algorithm " + symmetric_algorithm_name(s));
  // The fixed parts are the block size plus 2 for the prefix and 22 for the MDC packet, 40 bytes
  // in all for a 16-byte block. This test keeps the subtraction below from wrapping, and the limit
  // is then applied before the plaintext buffer is allocated.
  if (data.size() < bs + 2 + 22) return fail("Malformed packet: truncated encrypted data");
  if (data.size() - bs - 2 - 22 > limit) return fail("limit of " + std::to_string(limit) + " bytes exceeded");
  // The random prefix apart, the rest decrypted where it is kept: the
  // packets, then the modification detection code packet (0xD3 0x14 and
  // the SHA-1 of everything before its digest).
  Bytes iv(bs, 0);
  // A single cipher stream serves both parts. CFB chains each block to the ciphertext before it,
  // so the prefix must be decrypted first and the rest must follow directly.
  auto cfb = KIVO_TRY(CfbStream::create(s, key.key.span(), iv, false));
  SecretBytes prefix(bs + 2);
  auto plain = SecretBytes::uninitialized(data.size() - prefix.size());  // written whole by the cipher
  if (auto r = cfb.update(data.first(prefix.size()), prefix.data()); !r) return std::unexpected(r.error());
  if (auto r = cfb.update(data.subspan(prefix.size()), plain.data()); !r) return std::unexpected(r.error());
  if (auto r = cfb.finish(); !r) return std::unexpected(r.error());
  // The quick check: the prefix repeats its last two random bytes.
  if (prefix[bs] != prefix[bs - 2] || prefix[bs + 1] != prefix[bs - 1]) return fail(std::string(kMdcFailure));
  // `n` is at least 22 because of the size test above, so the indexes counted from the end are in
  // range.
  std::size_t n = plain.size();
  if (plain[n - 22] != 0xD3 || plain[n - 21] != 0x14) return fail(std::string(kMdcFailure));
  auto sha1 = KIVO_TRY(Hasher::create(hash::kSha1));
  sha1.update(prefix.span());
  // The digest covers the prefix, the packets and the two MDC header bytes, leaving out the 20
  // digest bytes themselves. The seal function hashes the same stretch.
  sha1.update(plain.span().first(n - 20));
  Bytes d = sha1.finish();
  if (CRYPTO_memcmp(d.data(), plain.data() + n - 20, 20) != 0) return fail(std::string(kMdcFailure));
  // Cuts off the MDC packet. The plaintext is returned only past the digest comparison, never on a
  // mismatch.
  plain.resize(n - 22);
  return plain;
}

// What sealing and opening version 2 data have in common, derived once per message. `iv` is the
// fixed front of every nonce, and chunk_nonce adds the chunk number behind it.
struct AeadSetup {
  AeadCiphersuite suite;
  std::uint8_t chunk_octet = 0;
  Bytes ad;  // the five header bytes
  SecretBytes message_key;
  Bytes iv;  // nonce length - 8 bytes
};

Result<AeadSetup> aead_setup(std::uint8_t symmetric, std::uint8_t mode, std::uint8_t chunk_octet,
                             std::span<const std::uint8_t> session_key, std::span<const std::uint8_t> salt) {
  AeadSetup s;
  s.suite = {symmetric, mode};
  s.chunk_octet = chunk_octet;
  std::size_t key_len = cipher_key_size(symmetric);
  std::size_t nonce_len = aead_nonce_length(mode);
  // Both lengths are 0 when unknown. Ruling that out first keeps nonce_len - 8 from wrapping in
  // the HKDF length.
  if (key_len == 0 || nonce_len == 0) return fail("Unsupported AEAD ciphersuite");
  if (session_key.size() != key_len) return fail("Session key size does not match the cipher");
  // Bounds the shift used for the chunk size: 16 gives 2^22 bytes, or 4 MiB, per chunk.
  if (chunk_octet > 16) return fail("Unsupported AEAD chunk size");
  s.ad = {0xD2, 2, symmetric, mode, chunk_octet};
  // The five header bytes are the HKDF info as well as the associated data of the chunks, so an
  // altered header gives another key. The output is split in two: for a 32-byte key and a 15-byte
  // nonce, 39 bytes become the key and a 7-byte IV.
  auto okm = KIVO_TRY(hkdf_sha256(session_key, salt, s.ad, key_len + nonce_len - 8));
  s.message_key = SecretBytes(okm.span().first(key_len));
  s.iv.assign(okm.data() + key_len, okm.data() + okm.size());
  return s;
}

// Appends the chunk number as eight big-endian bytes, so 258 ends in 01 02. Each chunk of a
// message thus has its own nonce, and chunks that are swapped or dropped no longer match theirs.
Bytes chunk_nonce(const AeadSetup& s, std::uint64_t index) {
  Bytes n = s.iv;
  for (int i = 7; i >= 0; --i) n.push_back(std::uint8_t(index >> (8 * i)));
  return n;
}

Result<SecretBytes> open_v2(std::span<const std::uint8_t> body, const SessionKey& key, std::size_t limit) {
  Cursor c(body);
  KIVO_TRY(c.u8("SEIPD version"));
  std::uint8_t symmetric = KIVO_TRY(c.u8("SEIPD cipher"));
  std::uint8_t mode = KIVO_TRY(c.u8("SEIPD AEAD mode"));
  std::uint8_t chunk_octet = KIVO_TRY(c.u8("SEIPD chunk size"));
  auto salt = KIVO_TRY(c.take(32, "SEIPD salt"));
  // A V3 key names a cipher, which must agree with the header. A V6 key names none and is checked
  // by length alone, in aead_setup.
  if (key.version == SessionKey::Version::V3 && key.symmetric != symmetric)
    return fail("Session key algorithm does not match the encrypted data");
  auto s = KIVO_TRY(aead_setup(symmetric, mode, chunk_octet, key.key.span(), salt));
  // The chunk size in plaintext bytes, without the tag: an octet of 0 gives 64 and 6 gives 4096.
  std::size_t chunk = std::size_t(1) << (chunk_octet + 6);
  auto rest = c.rest();
  if (rest.size() < 16) return fail("Malformed packet: truncated encrypted data");
  // The last 16 bytes are the closing tag, which belongs to no chunk and is set aside before the
  // rest is split.
  auto chunks = rest.first(rest.size() - 16);
  auto final_tag = rest.last(16);
  // One buffer for the whole plaintext, never more than the limit allows.
  // Each chunk is decrypted in place there: the buffer is not zero-filled
  // first, every byte kept being written before it is read.
  auto out = SecretBytes::uninitialized(std::min(chunks.size(), limit));
  std::size_t written = 0;
  std::uint64_t index = 0;
  std::size_t pos = 0;
  while (pos < chunks.size()) {
    // Each stored chunk is its data and a 16-byte tag, and the last one may be shorter. With
    // 64-byte chunks, 100 bytes of plaintext are stored as 132: `n` is 80, then 52, and `written`
    // goes from 64 to 100.
    std::size_t n = std::min(chunk + 16, chunks.size() - pos);
    // A chunk needs at least one byte besides its tag, as an empty message has no chunks at all.
    // The test also keeps n - 16 from wrapping in the limit check, which must come before
    // decryption so that the output stays inside the buffer.
    if (n <= 16) return fail("Malformed packet: truncated encrypted data chunk");
    if (written + (n - 16) > limit) return fail("limit of " + std::to_string(limit) + " bytes exceeded");
    auto plain = aead_decrypt_into(symmetric, mode, s.message_key.span(), chunk_nonce(s, index), s.ad,
                                   chunks.subspan(pos, n), out.mutable_span().subspan(written));
    if (!plain) return fail(std::string(kAeadFailure));
    written += *plain;
    pos += n;
    ++index;
  }
  out.resize(written);
  // The closing tag authenticates the total plaintext length as eight more bytes of associated
  // data, under the nonce after the last chunk. Without it, a message cut off at a chunk boundary
  // would go unnoticed, since every remaining chunk still verifies.
  Bytes ad = s.ad;
  for (int i = 7; i >= 0; --i) ad.push_back(std::uint8_t(std::uint64_t(out.size()) >> (8 * i)));
  if (!aead_decrypt(symmetric, mode, s.message_key.span(), chunk_nonce(s, index), ad, final_tag))
    return fail(std::string(kAeadFailure));
  return out;
}

}  // namespace

// Dispatches on the version byte. open_v1 gets the body without that byte, while open_v2 reads it
// again through its cursor. `limit` bounds the plaintext, and exceeding it is an error, not a
// truncation.
Result<SecretBytes> open_seipd(std::span<const std::uint8_t> body, const SessionKey& key, std::size_t limit) {
  if (body.empty()) return fail("Malformed packet: empty encrypted data");
  if (body[0] == 1) return open_v1(body.subspan(1), key, limit);
  if (body[0] == 2) return open_v2(body, key, limit);
  return fail("Unsupported encrypted data version " + std::to_string(body[0]));
}

namespace {

std::size_t pieces_size(Pieces pieces) {
  std::size_t n = 0;
  for (auto p : pieces) n += p.size();
  return n;
}

// Reads the pieces in order, each stretch as one span: a view into a piece
// when it lies inside one, else gathered into a scratch buffer.
class PieceReader {
 public:
  explicit PieceReader(Pieces pieces) : pieces_(pieces) {}
  // The span is good until the next call, which may refill the scratch buffer, and for as long as
  // the pieces live. At least `n` bytes must remain. With pieces of 10 and 100 bytes, next(64)
  // gathers 10 + 54 bytes, and a following next(46) is a plain view at offset 54 of the second.
  std::span<const std::uint8_t> next(std::size_t n) {
    skip_empty();
    if (index_ < pieces_.size() && pieces_[index_].size() - offset_ >= n) {
      auto out = pieces_[index_].subspan(offset_, n);
      offset_ += n;
      return out;
    }
    scratch_.resize(n);
    std::size_t filled = 0;
    while (filled < n) {
      // Moves past used-up and empty pieces, so the piece at `index_` has at least one byte left
      // and every round makes progress.
      skip_empty();
      std::size_t take = std::min(n - filled, pieces_[index_].size() - offset_);
      std::memcpy(scratch_.data() + filled, pieces_[index_].data() + offset_, take);
      offset_ += take;
      filled += take;
    }
    return scratch_.span();
  }

 private:
  // Afterwards `index_` is either past the end or at a piece with unread bytes. The loop is needed
  // because several empty pieces may follow each other.
  void skip_empty() {
    while (index_ < pieces_.size() && offset_ == pieces_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
  }
  Pieces pieces_;
  std::size_t index_ = 0, offset_ = 0;
  SecretBytes scratch_;
};

// The MDC packet's header, hashed with the plaintext before its digest.
constexpr std::uint8_t kMdcHeader[2] = {0xD3, 0x14};

}  // namespace

// The exact output size: version byte, prefix, plaintext and MDC packet. With a 16-byte block, 100
// bytes of plaintext give 1 + 16 + 2 + 100 + 22 = 141.
std::size_t seipd_v1_size(std::uint8_t symmetric, std::size_t plain_size) {
  return 1 + cipher_block_size(symmetric) + 2 + plain_size + 22;
}

std::size_t seipd_v2_size(std::uint8_t chunk_octet, std::size_t plain_size) {
  // A chunk octet above 16 is refused when sealing.
  std::size_t chunk = std::size_t(1) << (std::min<std::uint8_t>(chunk_octet, 16) + 6);
  // Rounds up, so a partly filled chunk counts for a tag. For 100 bytes and 64-byte chunks there
  // are 2, and the size is 4 + 32 + 100 + 32 + 16 = 184. An empty plaintext has no chunks and
  // takes 52 bytes.
  std::size_t chunks = (plain_size + chunk - 1) / chunk;
  return 4 + 32 + plain_size + 16 * chunks + 16;
}

// Writes a complete version 1 body into `out`, which must already have exactly seipd_v1_size()
// bytes. The pieces are treated as one continuous plaintext, so how the data is divided does not
// affect its layout.
Result<void> seal_seipd_v1_into(std::span<std::uint8_t> out, std::uint8_t symmetric, std::span<const std::uint8_t> key,
                                Pieces plain) {
  std::size_t bs = cipher_block_size(symmetric);
  if (bs == 0) return fail("Unsupported symmetric algorithm " + symmetric_algorithm_name(symmetric));
  SecretBytes prefix(bs + 2);
  if (auto r = random_bytes(prefix.mutable_span().first(bs)); !r) return std::unexpected(r.error());
  // Repeats the last two random bytes, which open_v1 tests before anything else. This has to
  // follow the random fill.
  prefix[bs] = prefix[bs - 2];
  prefix[bs + 1] = prefix[bs - 1];
  auto sha1 = KIVO_TRY(Hasher::create(hash::kSha1));
  Bytes iv(bs, 0);
  auto cfb = KIVO_TRY(CfbStream::create(symmetric, key, iv, true));
  out[0] = 1;
  std::uint8_t* at = out.data() + 1;
  // Hashes the plaintext, encrypts it to `at` and moves `at` on. Hash and cipher each run on
  // across calls, so the order of the calls is the order of the packet: prefix, pieces, MDC
  // header.
  auto seal = [&](std::span<const std::uint8_t> piece) -> Result<void> {
    // In slices, so that each is hashed and encrypted while in the cache.
    constexpr std::size_t kSlice = std::size_t(1) << 18;
    for (std::size_t pos = 0; pos < piece.size(); pos += kSlice) {
      auto slice = piece.subspan(pos, std::min(kSlice, piece.size() - pos));
      sha1.update(slice);
      if (auto r = cfb.update(slice, at); !r) return std::unexpected(r.error());
      at += slice.size();
    }
    return {};
  };
  if (auto r = seal(prefix.span()); !r) return std::unexpected(r.error());
  for (auto piece : plain)
    if (auto r = seal(piece); !r) return std::unexpected(r.error());
  if (auto r = seal(kMdcHeader); !r) return std::unexpected(r.error());
  Bytes d = sha1.finish();
  // The digest is encrypted directly and not through `seal`, since it must not be hashed itself
  // and the hash is already finished.
  if (auto r = cfb.update(d, at); !r) return std::unexpected(r.error());
  at += d.size();
  if (auto r = cfb.finish(); !r) return std::unexpected(r.error());
  if (at != out.data() + out.size()) return fail("Sealed data size mismatch");
  return {};
}

Result<Bytes> seal_seipd_v1(std::uint8_t symmetric, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> plain) {
  Bytes out(seipd_v1_size(symmetric, plain.size()));
  // Wraps the single span as a list of one piece for the shared function. The array holds a view
  // of `plain` and needs to live only for this call.
  const std::span<const std::uint8_t> pieces[] = {plain};
  if (auto r = seal_seipd_v1_into(out, symmetric, key, pieces); !r) return std::unexpected(r.error());
  return out;
}

// Writes a complete version 2 body. `out` must have exactly seipd_v2_size() bytes and `salt` 32.
// Message key and nonces follow entirely from the key, the salt and the header, so the caller
// needs a new salt for each message under the same key; otherwise nonces repeat.
Result<void> seal_seipd_v2_into(std::span<std::uint8_t> out, const AeadCiphersuite& suite, std::uint8_t chunk_octet,
                                std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, Pieces plain) {
  auto s = KIVO_TRY(aead_setup(suite.symmetric, suite.mode, chunk_octet, key, salt));
  std::uint8_t* at = out.data();
  auto put_bytes = [&](std::span<const std::uint8_t> b) {
    std::memcpy(at, b.data(), b.size());
    at += b.size();
  };
  const std::uint8_t header[4] = {2, suite.symmetric, suite.mode, chunk_octet};
  put_bytes(header);
  put_bytes(salt);
  std::size_t total = pieces_size(plain);
  std::size_t chunk = std::size_t(1) << (chunk_octet + 6);
  std::uint64_t index = 0;
  PieceReader reader(plain);
  for (std::size_t pos = 0; pos < total; pos += chunk, ++index) {
    // Chunks are cut by position in the whole plaintext, not at piece borders, so the chunk layout
    // is the same however the data is divided. `part` may point into the reader's scratch buffer
    // and is used up before the next call.
    auto part = reader.next(std::min(chunk, total - pos));
    auto enc = KIVO_TRY(aead_encrypt(suite.symmetric, suite.mode, s.message_key.span(), chunk_nonce(s, index), s.ad, part));
    put_bytes(enc);
  }
  Bytes ad = s.ad;
  for (int i = 7; i >= 0; --i) ad.push_back(std::uint8_t(std::uint64_t(total) >> (8 * i)));
  // Encrypting nothing gives just a tag, over the header and total length. `index` is now the
  // number of chunks, the nonce open_v2 reaches after its loop. For empty plaintext this tag is
  // all that follows the salt.
  auto tag = KIVO_TRY(aead_encrypt(suite.symmetric, suite.mode, s.message_key.span(), chunk_nonce(s, index), ad, {}));
  put_bytes(tag);
  if (at != out.data() + out.size()) return fail("Sealed data size mismatch");
  return {};
}

// ---- compression ----------------------------------------------------------

namespace {

std::string limit_text(std::size_t limit) { return "limit of " + std::to_string(limit) + " bytes exceeded"; }

// Inflates raw deflate (`window_bits` -15) or zlib (15) data.
Result<SecretBytes> inflate_data(std::span<const std::uint8_t> in, int window_bits, std::size_t limit) {
  // Expands through a fixed buffer and checks the limit after each round, because the final size
  // is not known beforehand. A small input that expands hugely is therefore stopped at most one
  // buffer, 16384 bytes, past the limit.
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return fail("Failed to start inflating");
  SecretBytes out;
  std::uint8_t buf[16384];
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR with a full output buffer only calls for another round with an empty one. With
    // room left it means the input ran out before the end of the stream, and it is reported as
    // truncated.
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_out == 0)) {
      inflateEnd(&z);
      base::secure_zero(buf, sizeof buf);
      return fail(rc == Z_BUF_ERROR ? "Truncated compressed data" : "Corrupt compressed data");
    }
    std::size_t produced = sizeof buf - z.avail_out;
    if (out.size() + produced > limit) {
      inflateEnd(&z);
      base::secure_zero(buf, sizeof buf);
      return fail(limit_text(limit));
    }
    out.append(std::span(buf, produced));
    // No output and no input left, yet no end of stream: another round would change nothing, so
    // the loop has to end here.
    if (rc != Z_STREAM_END && produced == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return fail("Truncated compressed data");
    }
  }
  inflateEnd(&z);
  base::secure_zero(buf, sizeof buf);
  return out;
}

// Works like inflate_data, with the same limit rule after each round and the same 16384-byte
// steps.
Result<SecretBytes> bunzip(std::span<const std::uint8_t> in, std::size_t limit) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return fail("Failed to start decompressing");
  SecretBytes out;
  char buf[16384];
  z.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  z.avail_in = unsigned(in.size());
  int rc = BZ_OK;
  while (rc != BZ_STREAM_END) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = BZ2_bzDecompress(&z);
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&z);
      return fail("Corrupt compressed data");
    }
    std::size_t produced = sizeof buf - z.avail_out;
    if (out.size() + produced > limit) {
      BZ2_bzDecompressEnd(&z);
      base::secure_zero(buf, sizeof buf);
      return fail(limit_text(limit));
    }
    out.append(std::span(reinterpret_cast<const std::uint8_t*>(buf), produced));
    // bzip2 returns BZ_OK even when it has run out of input, so a cut-off stream is recognised by
    // a round that neither produces nor has anything left to read. Without this test the loop
    // would not end.
    if (rc != BZ_STREAM_END && produced == 0 && z.avail_in == 0) {
      BZ2_bzDecompressEnd(&z);
      return fail("Truncated compressed data");
    }
  }
  BZ2_bzDecompressEnd(&z);
  base::secure_zero(buf, sizeof buf);
  return out;
}

}  // namespace

// The first byte selects the algorithm and the rest is its data. The limit applies to the expanded
// size in all cases, including stored data, where it is tested before the copy.
Result<SecretBytes> decompress(std::span<const std::uint8_t> body, std::size_t limit) {
  if (body.empty()) return fail("Malformed packet: empty compressed data");
  auto data = body.subspan(1);
  switch (body[0]) {
    case compression::kUncompressed:
      if (data.size() > limit) return fail(limit_text(limit));
      return SecretBytes(data);
    // The negative window size tells zlib to expect raw deflate data without header and checksum;
    // compress uses the same pair of values.
    case compression::kZip: return inflate_data(data, -15, limit);
    case compression::kZlib: return inflate_data(data, 15, limit);
    case compression::kBzip2: return bunzip(data, limit);
    default: return fail("Unsupported compression algorithm " + std::to_string(body[0]));
  }
}

// Returns the algorithm byte followed by the packed pieces, which is what decompress takes. Bzip2
// can be read but not written: it ends in the unsupported-algorithm error like an unknown id.
Result<SecretBytes> compress(std::uint8_t algorithm, Pieces data) {
  std::size_t total = pieces_size(data);
  if (algorithm == compression::kUncompressed) {
    SecretBytes out(1 + total);
    out[0] = algorithm;
    std::size_t at = 1;
    for (auto p : data) {
      std::memcpy(out.data() + at, p.data(), p.size());
      at += p.size();
    }
    return out;
  }
  if (algorithm != compression::kZip && algorithm != compression::kZlib)
    return fail("Unsupported compression algorithm " + std::to_string(algorithm));
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, algorithm == compression::kZip ? -15 : 15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("Failed to start compressing");
  // Room for the worst case, so that every call takes all of its input; the
  // pieces go in without flushing, which gives the stream of one call.
  SecretBytes out(1 + deflateBound(&z, uLong(total)));
  out[0] = algorithm;
  z.next_out = out.data() + 1;
  z.avail_out = uInt(out.size() - 1);
  int rc = Z_OK;
  for (auto p : data) {
    // zlib can answer a call that brings no input and no flush with Z_BUF_ERROR, which the test
    // below would take for a failure.
    if (p.empty()) continue;
    z.next_in = const_cast<Bytef*>(p.data());
    z.avail_in = uInt(p.size());
    rc = deflate(&z, Z_NO_FLUSH);
    // Input left over would be lost when the next piece replaces next_in, so it counts as an
    // error. Any code other than Z_OK also skips the finishing call.
    if (rc != Z_OK || z.avail_in != 0) {
      rc = Z_STREAM_ERROR;
      break;
    }
  }
  // One call must be enough to finish, given the room reserved above, and success is then
  // Z_STREAM_END. With no pieces `rc` is still Z_OK, and this produces a valid empty stream.
  if (rc == Z_OK) rc = deflate(&z, Z_FINISH);
  std::size_t n = out.size() - 1 - z.avail_out;
  deflateEnd(&z);
  // Tested after deflateEnd, so that the zlib state is released on failure as well.
  if (rc != Z_STREAM_END) return fail("Compression failed");
  out.resize(1 + n);
  return out;
}

}  // namespace ostrel::openpgp
