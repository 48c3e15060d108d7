/*
 * Signs data with SSH key pairs, verifies SSH signature blobs and computes key fingerprints,
 * leaving the cryptography to OpenSSL. sign_data and verify_signature read the wire fields in the
 * order the key type dictates, rebuild an EVP_PKEY from them and finish in digest_sign or
 * digest_verify. RSA and ECDSA keys are rebuilt through a parameter builder, Ed25519 keys straight
 * from raw bytes. ECDSA signatures are also translated between OpenSSL's DER and the two mpints
 * SSH uses.
 */
#include "kivo/ssh/sign.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>
#include <string_view>

#include "kivo/ssh/wire.h"
#include "ssh/openssl_key.h"

namespace kivo::ssh {

namespace {

struct BnDeleter {
  // Clears the number before freeing it, since many of these hold private key parts.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct BnCtxDeleter {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using EcdsaSig = std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter>;

constexpr std::string_view kNotImplemented = "Signature for key type not implemented";

// Secure big numbers: the parameter builder then keeps their copies in the
// block it clears on release.
Bn to_bn(std::span<const std::uint8_t> magnitude) {
  Bn bn(BN_secure_new());
  // An empty magnitude becomes zero, which matches read_mpint returning zero as no bytes.
  if (!bn || BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), bn.get()) == nullptr) return nullptr;
  return bn;
}

// Ties an SSH algorithm name to OpenSSL's group name and to the digest used with that curve. The
// digest is a function pointer so that the table can be constexpr.
struct EcCurve {
  std::string_view algorithm;
  const char* group;
  const EVP_MD* (*md)();
};
constexpr EcCurve kEcCurves[] = {
    {"ecdsa-sha2-nistp256", "prime256v1", EVP_sha256},
    {"ecdsa-sha2-nistp384", "secp384r1", EVP_sha384},
    {"ecdsa-sha2-nistp521", "secp521r1", EVP_sha512},
};
// Null means the name is not one of the table's ECDSA algorithms; both callers use that as their
// branch condition. The result points into the static table and stays valid.
const EcCurve* find_ec_curve(std::string_view algorithm) {
  for (const auto& c : kEcCurves) {
    if (c.algorithm == algorithm) return &c;
  }
  return nullptr;
}

// Builds a key of `type` ("RSA", "EC") from `bld`'s parameters.
base::Result<EvpPkey> key_from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  // The builder only refers to the pushed numbers and strings until this call copies them, so
  // callers have to keep them alive until here.
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    return base::fail(std::string("invalid ") + type + " key");
  }
  // EVP_PKEY_fromdata allocated the key, and the returned EvpPkey takes ownership of it. The
  // selection given to it says whether a full key pair or just a public key is built.
  return EvpPkey(key);
}

// Reads n, e, d, iqmp, p and q in wire order, derives the CRT values again and builds a full key
// pair from the result.
base::Result<EvpPkey> rsa_private_key(WireReader& in) {
  auto n = in.read_mpint();
  auto e = in.read_mpint();
  auto d = in.read_mpint();
  auto iqmp = in.read_mpint();  // recomputed below, not trusted
  auto p = in.read_mpint();
  auto q = in.read_mpint();
  if (!n || !e || !d || !iqmp || !p || !q) return base::fail("invalid RSA private key");
  Bn bn_n = to_bn(*n), bn_e = to_bn(*e), bn_d = to_bn(*d), bn_p = to_bn(*p), bn_q = to_bn(*q);
  // For p = 11, q = 3, n = 33 and d = 7: dmp1 = 7 mod 10 = 7, dmq1 = 7 mod 2 = 1, and coefficient
  // = 4, because 3 * 4 = 12 leaves 1 modulo 11.
  Bn dmp1(BN_secure_new()), dmq1(BN_secure_new()), coefficient(BN_secure_new()), pm1(BN_secure_new()),
      qm1(BN_secure_new()), product(BN_new());
  // The temporaries of these calculations derive from private numbers too, so the context draws
  // them from secure memory.
  std::unique_ptr<BN_CTX, BnCtxDeleter> bn_ctx(BN_CTX_secure_new());
  if (!bn_n || !bn_e || !bn_d || !bn_p || !bn_q || !dmp1 || !dmq1 || !coefficient || !pm1 || !qm1 || !product ||
      !bn_ctx) {
    return base::fail("invalid RSA private key");
  }
  // The CRT values are derived from d, p and q: a key whose primes do not
  // multiply to its modulus, or whose q has no inverse modulo p, does not
  // rebuild.
  if (BN_mul(product.get(), bn_p.get(), bn_q.get(), bn_ctx.get()) != 1 || BN_cmp(product.get(), bn_n.get()) != 0 ||
      BN_sub(pm1.get(), bn_p.get(), BN_value_one()) != 1 || BN_sub(qm1.get(), bn_q.get(), BN_value_one()) != 1 ||
      BN_is_zero(pm1.get()) || BN_is_zero(qm1.get()) || BN_mod(dmp1.get(), bn_d.get(), pm1.get(), bn_ctx.get()) != 1 ||
      BN_mod(dmq1.get(), bn_d.get(), qm1.get(), bn_ctx.get()) != 1 ||
      BN_mod_inverse(coefficient.get(), bn_q.get(), bn_p.get(), bn_ctx.get()) == nullptr) {
    // A p or q of 1 also ends here: the zero tests run before BN_mod, which would otherwise get a
    // zero modulus.
    return base::fail("RSA private key does not rebuild from its components");
  }
  // The derived values are pushed beside the ones read, so the iqmp field of the input never
  // reaches OpenSSL.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, coefficient.get()) != 1) {
    return base::fail("RSA private key does not rebuild from its components");
  }
  return key_from_params("RSA", bld.get(), EVP_PKEY_KEYPAIR);
}

// Builds a key on `curve` from the encoded public point. Without with_private the scalar is
// ignored and the key can only verify.
base::Result<EvpPkey> ec_key(const EcCurve& curve, std::span<const std::uint8_t> point,
                             std::span<const std::uint8_t> scalar, bool with_private) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  // d is declared at function level because the builder refers to it until key_from_params has
  // run.
  Bn d = with_private ? to_bn(scalar) : nullptr;
  if (!bld || (with_private && !d) ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (with_private && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)) {
    return base::fail("invalid ECDSA key");
  }
  return key_from_params("EC", bld.get(), with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

// Signs in one shot. Ed25519 passes a null md because the scheme does its own hashing; the other
// key types name their digest.
base::Result<base::Bytes> digest_sign(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  // With a null output, EVP_DigestSign only reports how much room the signature needs; the second
  // call signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data.data(), data.size()) != 1) {
    return base::fail("signing failed");
  }
  base::Bytes out(size);
  if (EVP_DigestSign(ctx.get(), out.data(), &size, data.data(), data.size()) != 1) return base::fail("signing failed");
  // The first size is an upper bound. A DER ECDSA signature varies in length with r and s, so the
  // buffer is cut to what was written.
  out.resize(size);
  return out;
}

// True only when OpenSSL returns exactly 1; a wrong signature and an internal error both give
// false.
bool digest_verify(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> data,
                   std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// Used for the r and s of a signature, which are public, so a plain buffer is enough.
void write_bn(WireWriter& w, const BIGNUM* bn) {
  base::Bytes magnitude(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, magnitude.data());
  w.write_mpint(magnitude);
}

// DER (r, s) to the SSH form: mpint r, mpint s.
base::Result<base::Bytes> ecdsa_der_to_ssh(const base::Bytes& der) {
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return base::fail("invalid ECDSA signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s are borrowed from sig, which still owns them, so they are written out while sig is
  // alive.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  WireWriter w;
  write_bn(w, r);
  write_bn(w, s);
  return base::Bytes(w.bytes().begin(), w.bytes().end());
}

// The reverse of ecdsa_der_to_ssh, needed because OpenSSL verifies the DER form.
base::Result<base::Bytes> ecdsa_ssh_to_der(std::span<const std::uint8_t> ssh) {
  WireReader in(ssh);
  auto r = in.read_mpint();
  auto s = in.read_mpint();
  // Bytes left over after s make the signature invalid instead of being ignored.
  if (!r || !s || !in.empty()) return base::fail("invalid ECDSA signature");
  EcdsaSig sig(ECDSA_SIG_new());
  Bn bn_r = to_bn(*r), bn_s = to_bn(*s);
  if (!sig || !bn_r || !bn_s || ECDSA_SIG_set0(sig.get(), bn_r.get(), bn_s.get()) != 1) {
    return base::fail("invalid ECDSA signature");
  }
  // ECDSA_SIG_set0 took ownership on success, so the wrappers have to let go or both numbers would
  // be freed twice. On failure above, the wrappers still own and free them.
  bn_r.release();
  bn_s.release();
  // A null pointer makes i2d_ECDSA_SIG allocate the output, which then has to be released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int size = i2d_ECDSA_SIG(sig.get(), &der);
  if (size <= 0) return base::fail("invalid ECDSA signature");
  base::Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Writes the algorithm name and then the signature bytes, each with a length prefix;
// verify_signature parses this same layout.
base::Bytes Signature::blob() const {
  WireWriter w;
  w.write_text(algorithm);
  w.write_string(bytes);
  return base::Bytes(w.bytes().begin(), w.bytes().end());
}

// The key's algorithm picks the branch and with it the order in which the private fields are read.
// The flags matter for ssh-rsa alone; the other key types have a fixed digest.
base::Result<Signature> sign_data(const KeyPair& key, std::span<const std::uint8_t> data, std::uint32_t flags) {
  WireReader in(key.fields());
  const std::string& algorithm = key.algorithm();
  if (algorithm == "ssh-ed25519") {
    auto pk = in.read_string();
    auto sk = in.read_string();
    // sk is the 32-byte seed followed by the public key, as ed25519_key_pair writes it. OpenSSL
    // takes the seed, the first 32 bytes, and derives the public half itself.
    if (!pk || !sk || sk->size() != 64) return base::fail("invalid Ed25519 private key");
    EvpPkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk->data(), 32));
    if (!pkey) return base::fail("invalid Ed25519 private key");
    auto bytes = digest_sign(pkey.get(), nullptr, data);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Signature{"ssh-ed25519", std::move(*bytes)};
  }
  if (algorithm == "ssh-rsa") {
    auto pkey = rsa_private_key(in);
    if (!pkey) return std::unexpected(std::move(pkey.error()));
    // Without a flag the result is a SHA-1 "ssh-rsa" signature. If both flags are set, SHA-512
    // wins because it is tested first. The name has to change along with md, since
    // verify_signature picks the digest from it.
    const EVP_MD* md = EVP_sha1();
    std::string name = "ssh-rsa";
    if ((flags & kRsaSha2_512Flag) != 0) {
      md = EVP_sha512();
      name = "rsa-sha2-512";
    } else if ((flags & kRsaSha2_256Flag) != 0) {
      md = EVP_sha256();
      name = "rsa-sha2-256";
    }
    auto bytes = digest_sign(pkey->get(), md, data);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Signature{std::move(name), std::move(*bytes)};
  }
  if (const EcCurve* curve = find_ec_curve(algorithm)) {
    auto curve_name = in.read_string();
    auto point = in.read_string();
    auto scalar = in.read_mpint();
    if (!curve_name || !point || !scalar) return base::fail("invalid ECDSA private key");
    auto pkey = ec_key(*curve, *point, *scalar, true);
    if (!pkey) return std::unexpected(std::move(pkey.error()));
    auto der = digest_sign(pkey->get(), curve->md(), data);
    if (!der) return std::unexpected(std::move(der.error()));
    // OpenSSL returned DER, while the SSH signature holds r and s as mpints.
    auto bytes = ecdsa_der_to_ssh(*der);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return Signature{algorithm, std::move(*bytes)};
  }
  return base::fail(std::string(kNotImplemented));
}

// Parses the signature blob first, then the public key blob, whose type picks the branch.
// Malformed input and algorithms that do not fit the key return their own errors; a well-formed
// signature that fails the check reaches the common error at the end.
base::Result<void> verify_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> data,
                                    std::span<const std::uint8_t> signature) {
  WireReader sig_in(signature);
  auto sig_algorithm = sig_in.read_text();
  auto sig_bytes = sig_in.read_string();
  // Both parts have to be present with nothing after them.
  if (!sig_algorithm || !sig_bytes || !sig_in.empty()) return base::fail("invalid signature blob");
  WireReader in(public_key);
  auto key_algorithm = in.read_text();
  if (!key_algorithm) return base::fail("invalid public key");
  bool ok = false;
  if (*key_algorithm == "ssh-ed25519") {
    auto pk = in.read_string();
    // An Ed25519 key accepts a single signature algorithm, so any other name fails before OpenSSL
    // is called.
    if (!pk || pk->size() != 32 || !in.empty() || *sig_algorithm != "ssh-ed25519") {
      return base::fail("invalid Ed25519 signature");
    }
    EvpPkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk->data(), 32));
    ok = pkey && digest_verify(pkey.get(), nullptr, data, *sig_bytes);
  } else if (*key_algorithm == "ssh-rsa") {
    // The public blob holds e before n, while the private fields start with n and then e.
    auto e = in.read_mpint();
    auto n = in.read_mpint();
    if (!e || !n || !in.empty()) return base::fail("invalid RSA public key");
    // One RSA key type goes with three signature names, and the name alone selects the digest.
    const EVP_MD* md = nullptr;
    if (*sig_algorithm == "rsa-sha2-512")
      md = EVP_sha512();
    else if (*sig_algorithm == "rsa-sha2-256")
      md = EVP_sha256();
    else if (*sig_algorithm == "ssh-rsa")
      md = EVP_sha1();
    else
      return base::fail("invalid RSA signature");
    // Both numbers have to outlive key_from_params below, as the builder only refers to them.
    Bn bn_n = to_bn(*n), bn_e = to_bn(*e);
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld || !bn_n || !bn_e || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
      return base::fail("invalid RSA public key");
    }
    auto pkey = key_from_params("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
    if (!pkey) return std::unexpected(std::move(pkey.error()));
    ok = digest_verify(pkey->get(), md, data, *sig_bytes);
  } else if (const EcCurve* curve = find_ec_curve(*key_algorithm)) {
    auto curve_name = in.read_string();
    auto point = in.read_string();
    // For ECDSA the signature name has to equal the key's, because the name fixes both the curve
    // and the digest.
    if (!curve_name || !point || !in.empty() || *sig_algorithm != *key_algorithm) {
      return base::fail("invalid ECDSA signature");
    }
    auto pkey = ec_key(*curve, *point, {}, false);
    if (!pkey) return std::unexpected(std::move(pkey.error()));
    auto der = ecdsa_ssh_to_der(*sig_bytes);
    if (!der) return std::unexpected(std::move(der.error()));
    ok = digest_verify(pkey->get(), curve->md(), data, *der);
  } else {
    return base::fail("unsupported public key type");
  }
  if (!ok) return base::fail("signature does not verify");
  return {};
}

// Hashes the whole public key blob. The 32-byte digest becomes 43 base64 characters without
// padding, so the text is 50 characters long with its prefix.
std::string sha256_fingerprint(std::span<const std::uint8_t> public_key_blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(public_key_blob.data(), public_key_blob.size(), digest, &size, EVP_sha256(), nullptr);
  return "SHA256:" + base::base64_encode(std::span<const std::uint8_t>(digest, size), base::Base64Alphabet::Standard,
                                         base::Base64Padding::None);
}

}  // namespace kivo::ssh
