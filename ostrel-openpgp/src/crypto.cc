#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "cursor.h"

namespace ostrel::openpgp {

namespace {

struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct EcdsaSigDeleter {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct DsaSigDeleter {
  void operator()(DSA_SIG* p) const { DSA_SIG_free(p); }
};
struct EcGroupDeleter {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct EcPointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct KdfDeleter {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct MacDeleter {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

std::unexpected<base::Error> ossl_fail(std::string_view what) { return std::unexpected(base::Error(openssl_error(what))); }

BnPtr bn(std::span<const std::uint8_t> b) { return BnPtr(BN_bin2bn(b.data(), int(b.size()), nullptr)); }

Bytes bn_bytes(const BIGNUM* v) {
  Bytes out(std::size_t(BN_num_bytes(v)));
  BN_bn2bin(v, out.data());
  return out;
}

base::SecretBytes bn_secret(const BIGNUM* v) {
  base::SecretBytes out(std::size_t(BN_num_bytes(v)));
  BN_bn2bin(v, out.data());
  return out;
}

// Left-pads to `n` bytes; fails when longer.
std::optional<Bytes> pad_left(std::span<const std::uint8_t> v, std::size_t n) {
  if (v.size() > n) return std::nullopt;
  Bytes out(n - v.size(), 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

struct CurveInfo {
  const char* group;  // OpenSSL group name
  int nid;
  std::size_t field_bytes;
};

std::optional<CurveInfo> nist_curve(const Curve& c) {
  if (c == Curve::p256()) return CurveInfo{"prime256v1", NID_X9_62_prime256v1, 32};
  if (c == Curve::p384()) return CurveInfo{"secp384r1", NID_secp384r1, 48};
  if (c == Curve::p521()) return CurveInfo{"secp521r1", NID_secp521r1, 66};
  if (c == Curve::brainpool_p256()) return CurveInfo{"brainpoolP256r1", NID_brainpoolP256r1, 32};
  if (c == Curve::brainpool_p384()) return CurveInfo{"brainpoolP384r1", NID_brainpoolP384r1, 48};
  if (c == Curve::brainpool_p512()) return CurveInfo{"brainpoolP512r1", NID_brainpoolP512r1, 64};
  if (c == Curve::secp256k1()) return CurveInfo{"secp256k1", NID_secp256k1, 32};
  return std::nullopt;
}

base::Result<PkeyPtr> from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return ossl_fail("Failed to build key parameters");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return ossl_fail("Failed to load key");
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &pkey, selection, params.get()) <= 0) return ossl_fail("Invalid key parameters");
  return PkeyPtr(pkey);
}

base::Result<PkeyPtr> raw_public(const char* name, std::span<const std::uint8_t> key) {
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key_ex(nullptr, name, nullptr, key.data(), key.size());
  if (!p) return ossl_fail("Invalid public key");
  return PkeyPtr(p);
}

base::Result<PkeyPtr> raw_private(const char* name, std::span<const std::uint8_t> key) {
  EVP_PKEY* p = EVP_PKEY_new_raw_private_key_ex(nullptr, name, nullptr, key.data(), key.size());
  if (!p) return ossl_fail("Invalid secret key");
  return PkeyPtr(p);
}

// The 32-byte native key of an EdDSA legacy or Curve25519 legacy point
// (0x40 followed by the key).
std::optional<Bytes> legacy_native_point(const Bytes& point) {
  if (point.size() != 33 || point[0] != 0x40) return std::nullopt;
  return Bytes(point.begin() + 1, point.end());
}

base::Result<Bytes> raw_public_of(EVP_PKEY* pkey) {
  std::size_t n = 0;
  if (EVP_PKEY_get_raw_public_key(pkey, nullptr, &n) <= 0) return ossl_fail("Failed to read public key");
  Bytes out(n);
  if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &n) <= 0) return ossl_fail("Failed to read public key");
  return out;
}

base::Result<base::SecretBytes> raw_private_of(EVP_PKEY* pkey) {
  std::size_t n = 0;
  if (EVP_PKEY_get_raw_private_key(pkey, nullptr, &n) <= 0) return ossl_fail("Failed to read secret key");
  base::SecretBytes out(n);
  if (EVP_PKEY_get_raw_private_key(pkey, out.data(), &n) <= 0) return ossl_fail("Failed to read secret key");
  return out;
}

const char* native_name(std::uint8_t algorithm) {
  switch (algorithm) {
    case pk::kX25519: return "X25519";
    case pk::kX448: return "X448";
    case pk::kEd25519: return "ED25519";
    case pk::kEd448: return "ED448";
    default: return nullptr;
  }
}

bool is_rsa(std::uint8_t a) { return a == pk::kRsaEncryptSign || a == pk::kRsaEncrypt || a == pk::kRsaSign; }

// Curve25519 legacy stores its secret scalar big-endian: the reverse of the
// native little-endian X25519 key.
base::SecretBytes reversed32(std::span<const std::uint8_t> v) {
  base::SecretBytes out(32);
  std::size_t n = std::min<std::size_t>(v.size(), 32);
  for (std::size_t i = 0; i < n; ++i) out[i] = v[v.size() - 1 - i];
  return out;
}

}  // namespace

std::string openssl_error(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string out(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

const EVP_MD* evp_md(std::uint8_t h) {
  switch (h) {
    case hash::kMd5: return EVP_md5();
    case hash::kSha1: return EVP_sha1();
    case hash::kRipeMd160: return EVP_ripemd160();
    case hash::kSha256: return EVP_sha256();
    case hash::kSha384: return EVP_sha384();
    case hash::kSha512: return EVP_sha512();
    case hash::kSha224: return EVP_sha224();
    case hash::kSha3_256: return EVP_sha3_256();
    case hash::kSha3_512: return EVP_sha3_512();
    default: return nullptr;
  }
}

std::size_t digest_size(std::uint8_t h) {
  const EVP_MD* md = evp_md(h);
  return md ? std::size_t(EVP_MD_get_size(md)) : 0;
}

base::Result<Bytes> digest(std::uint8_t h, std::span<const std::uint8_t> data) {
  auto hasher = KIVO_TRY(Hasher::create(h));
  hasher.update(data);
  return hasher.finish();
}

base::Result<Hasher> Hasher::create(std::uint8_t h) {
  const EVP_MD* md = evp_md(h);
  if (!md) return base::fail("Unsupported hash algorithm " + hash_algorithm_name(h));
  Hasher out;
  out.ctx_.reset(EVP_MD_CTX_new());
  if (!out.ctx_ || EVP_DigestInit_ex(out.ctx_.get(), md, nullptr) <= 0)
    return ossl_fail("Failed to start hash " + hash_algorithm_name(h));
  return out;
}

void Hasher::update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

Bytes Hasher::finish() {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
  out.resize(n);
  return out;
}

Hasher Hasher::clone() const {
  Hasher out;
  out.ctx_.reset(EVP_MD_CTX_new());
  EVP_MD_CTX_copy_ex(out.ctx_.get(), ctx_.get());
  return out;
}

base::Result<void> random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), int(out.size())) != 1) return ossl_fail("Random source failed");
  return {};
}

bool usable_public_parameters(const PublicKeyPacket& pub) {
  if (pub.unknown_algorithm) return false;
  switch (pub.algorithm) {
    case pk::kEcdsa: return nist_curve(pub.curve).has_value();
    case pk::kEcdh:
      return nist_curve(pub.curve).has_value() ||
             (pub.curve == Curve::curve25519_legacy() && legacy_native_point(pub.mpis[0]).has_value());
    case pk::kEdDsaLegacy: return pub.curve == Curve::ed25519_legacy() && legacy_native_point(pub.mpis[0]).has_value();
    default: return true;
  }
}

base::Result<PkeyPtr> public_pkey(const PublicKeyPacket& pub) {
  if (const char* name = native_name(pub.algorithm)) return raw_public(name, pub.native);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (is_rsa(pub.algorithm)) {
    auto n = bn(pub.mpis[0]), e = bn(pub.mpis[1]);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    return from_params("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
  }
  if (pub.algorithm == pk::kDsa) {
    auto p = bn(pub.mpis[0]), q = bn(pub.mpis[1]), g = bn(pub.mpis[2]), y = bn(pub.mpis[3]);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, g.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get());
    return from_params("DSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
  }
  if (pub.algorithm == pk::kEcdsa || pub.algorithm == pk::kEcdh) {
    if (auto info = nist_curve(pub.curve)) {
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, info->group, 0);
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.mpis[0].data(), pub.mpis[0].size());
      return from_params("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
    }
    if (pub.algorithm == pk::kEcdh && pub.curve == Curve::curve25519_legacy()) {
      auto native = legacy_native_point(pub.mpis[0]);
      if (!native) return base::fail("Invalid Curve25519 point");
      return raw_public("X25519", *native);
    }
    return base::fail("Unsupported curve " + pub.curve.name());
  }
  if (pub.algorithm == pk::kEdDsaLegacy) {
    auto native = legacy_native_point(pub.mpis[0]);
    if (pub.curve != Curve::ed25519_legacy() || !native) return base::fail("Unsupported EdDSA key");
    return raw_public("ED25519", *native);
  }
  return base::fail("Unsupported public key algorithm " + public_key_algorithm_name(pub.algorithm));
}

base::Result<PkeyPtr> private_pkey(const PublicKeyPacket& pub, const SecretKeyMaterial& s) {
  if (const char* name = native_name(pub.algorithm)) return raw_private(name, s.native.span());
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (is_rsa(pub.algorithm)) {
    if (s.mpis.size() != 4) return base::fail("Invalid RSA secret key");
    auto n = bn(pub.mpis[0]), e = bn(pub.mpis[1]);
    auto d = bn(s.mpis[0].span()), p = bn(s.mpis[1].span()), q = bn(s.mpis[2].span()), u = bn(s.mpis[3].span());
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr one(BN_new()), pm1(BN_new()), qm1(BN_new()), dp(BN_new()), dq(BN_new());
    BN_one(one.get());
    BN_sub(pm1.get(), p.get(), one.get());
    BN_sub(qm1.get(), q.get(), one.get());
    // OpenSSL's coefficient is factor2^-1 mod factor1; OpenPGP's u is p^-1 mod q.
    BN_mod(dq.get(), d.get(), qm1.get(), ctx.get());
    BN_mod(dp.get(), d.get(), pm1.get(), ctx.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, q.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, u.get());
    return from_params("RSA", bld.get(), EVP_PKEY_KEYPAIR);
  }
  if (pub.algorithm == pk::kEcdsa || pub.algorithm == pk::kEcdh) {
    if (s.mpis.size() != 1) return base::fail("Invalid EC secret key");
    if (auto info = nist_curve(pub.curve)) {
      auto d = bn(s.mpis[0].span());
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, info->group, 0);
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.mpis[0].data(), pub.mpis[0].size());
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
      return from_params("EC", bld.get(), EVP_PKEY_KEYPAIR);
    }
    if (pub.algorithm == pk::kEcdh && pub.curve == Curve::curve25519_legacy()) {
      if (s.mpis[0].size() > 32) return base::fail("Invalid Curve25519 secret key");
      auto native = reversed32(s.mpis[0].span());
      return raw_private("X25519", native.span());
    }
    return base::fail("Unsupported curve " + pub.curve.name());
  }
  if (pub.algorithm == pk::kEdDsaLegacy) {
    if (s.mpis.size() != 1 || s.mpis[0].size() > 32) return base::fail("Invalid EdDSA secret key");
    base::SecretBytes seed(32);
    std::memcpy(seed.data() + 32 - s.mpis[0].size(), s.mpis[0].data(), s.mpis[0].size());
    return raw_private("ED25519", seed.span());
  }
  return base::fail("Unsupported public key algorithm " + public_key_algorithm_name(pub.algorithm));
}

base::Result<void> sign_digest(const PublicKeyPacket& pub, const SecretKeyMaterial& secret, std::uint8_t h,
                               std::span<const std::uint8_t> dg, SignaturePacket& sig) {
  auto key = KIVO_TRY(private_pkey(pub, secret));
  sig.mpis.clear();
  sig.native.clear();
  if (pub.algorithm == pk::kEd25519 || pub.algorithm == pk::kEd448 || pub.algorithm == pk::kEdDsaLegacy) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) <= 0)
      return ossl_fail("Failed to start signing");
    std::size_t n = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &n, dg.data(), dg.size()) <= 0) return ossl_fail("Failed to sign");
    Bytes out(n);
    if (EVP_DigestSign(ctx.get(), out.data(), &n, dg.data(), dg.size()) <= 0) return ossl_fail("Failed to sign");
    out.resize(n);
    if (pub.algorithm == pk::kEdDsaLegacy) {
      sig.mpis.push_back(strip_zeros(std::span(out).first(32)));
      sig.mpis.push_back(strip_zeros(std::span(out).subspan(32)));
    } else {
      sig.native = std::move(out);
    }
    return {};
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return ossl_fail("Failed to start signing");
  if (is_rsa(pub.algorithm)) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), evp_md(h)) <= 0)
      return ossl_fail("Failed to set RSA signature parameters");
  }
  std::size_t n = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, dg.data(), dg.size()) <= 0) return ossl_fail("Failed to sign");
  Bytes out(n);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &n, dg.data(), dg.size()) <= 0) return ossl_fail("Failed to sign");
  out.resize(n);
  if (is_rsa(pub.algorithm)) {
    sig.mpis.push_back(strip_zeros(out));
    return {};
  }
  if (pub.algorithm == pk::kEcdsa) {
    const unsigned char* p = out.data();
    std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> es(d2i_ECDSA_SIG(nullptr, &p, long(out.size())));
    if (!es) return ossl_fail("Failed to read ECDSA signature");
    sig.mpis.push_back(bn_bytes(ECDSA_SIG_get0_r(es.get())));
    sig.mpis.push_back(bn_bytes(ECDSA_SIG_get0_s(es.get())));
    return {};
  }
  return base::fail("Signing is not supported for " + public_key_algorithm_name(pub.algorithm));
}

base::Result<void> verify_digest(const PublicKeyPacket& pub, std::uint8_t h, std::span<const std::uint8_t> dg,
                                 const SignaturePacket& sig) {
  if (sig.algorithm != pub.algorithm) return base::fail("Signature algorithm does not match the key");
  auto key = KIVO_TRY(public_pkey(pub));
  if (pub.algorithm == pk::kEd25519 || pub.algorithm == pk::kEd448 || pub.algorithm == pk::kEdDsaLegacy) {
    Bytes raw;
    if (pub.algorithm == pk::kEdDsaLegacy) {
      if (sig.mpis.size() != 2) return base::fail("Invalid EdDSA signature");
      auto r = pad_left(sig.mpis[0], 32), s = pad_left(sig.mpis[1], 32);
      if (!r || !s) return base::fail("Invalid EdDSA signature");
      raw = *r;
      put(raw, *s);
    } else {
      raw = sig.native;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) <= 0)
      return ossl_fail("Failed to start verification");
    if (EVP_DigestVerify(ctx.get(), raw.data(), raw.size(), dg.data(), dg.size()) != 1)
      return ossl_fail("Signature does not verify");
    return {};
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return ossl_fail("Failed to start verification");
  Bytes raw;
  if (is_rsa(pub.algorithm)) {
    if (sig.mpis.size() != 1) return base::fail("Invalid RSA signature");
    auto padded = pad_left(sig.mpis[0], strip_zeros(pub.mpis[0]).size());
    if (!padded) return base::fail("Invalid RSA signature");
    raw = *padded;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), evp_md(h)) <= 0)
      return ossl_fail("Failed to set RSA signature parameters");
  } else if (pub.algorithm == pk::kEcdsa || pub.algorithm == pk::kDsa) {
    if (sig.mpis.size() != 2) return base::fail("Invalid signature");
    auto r = bn(sig.mpis[0]), s = bn(sig.mpis[1]);
    unsigned char* der = nullptr;
    int len = 0;
    if (pub.algorithm == pk::kEcdsa) {
      std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> es(ECDSA_SIG_new());
      ECDSA_SIG_set0(es.get(), r.release(), s.release());
      len = i2d_ECDSA_SIG(es.get(), &der);
    } else {
      std::unique_ptr<DSA_SIG, DsaSigDeleter> ds(DSA_SIG_new());
      DSA_SIG_set0(ds.get(), r.release(), s.release());
      len = i2d_DSA_SIG(ds.get(), &der);
    }
    if (len <= 0) return ossl_fail("Failed to encode signature");
    raw.assign(der, der + len);
    OPENSSL_free(der);
  } else {
    return base::fail("Verification is not supported for " + public_key_algorithm_name(pub.algorithm));
  }
  if (EVP_PKEY_verify(ctx.get(), raw.data(), raw.size(), dg.data(), dg.size()) != 1)
    return ossl_fail("Signature does not verify");
  return {};
}

base::Result<bool> secret_matches_public(const PublicKeyPacket& pub, const SecretKeyMaterial& s) {
  if (const char* name = native_name(pub.algorithm)) {
    auto key = KIVO_TRY(raw_private(name, s.native.span()));
    auto p = KIVO_TRY(raw_public_of(key.get()));
    return p == pub.native;
  }
  BnCtxPtr ctx(BN_CTX_new());
  if (is_rsa(pub.algorithm)) {
    if (s.mpis.size() != 4) return base::fail("Invalid RSA secret key");
    auto n = bn(pub.mpis[0]), e = bn(pub.mpis[1]);
    auto d = bn(s.mpis[0].span()), p = bn(s.mpis[1].span()), q = bn(s.mpis[2].span()), u = bn(s.mpis[3].span());
    BnPtr pq(BN_new()), one(BN_new()), t(BN_new()), m(BN_new());
    BN_one(one.get());
    if (!BN_mul(pq.get(), p.get(), q.get(), ctx.get())) return ossl_fail("Failed to compute RSA modulus");
    if (BN_cmp(pq.get(), n.get()) != 0) return false;
    for (BIGNUM* f : {p.get(), q.get()}) {
      BN_sub(m.get(), f, one.get());
      BN_mod_mul(t.get(), e.get(), d.get(), m.get(), ctx.get());
      if (!BN_is_one(t.get())) return false;
    }
    BN_mod_mul(t.get(), u.get(), p.get(), q.get(), ctx.get());
    return BN_is_one(t.get()) == 1;
  }
  if (pub.algorithm == pk::kDsa || pub.algorithm == pk::kElgamalEncrypt || pub.algorithm == pk::kElgamalEncryptSign) {
    if (s.mpis.size() != 1) return base::fail("Invalid secret key");
    std::size_t gi = pub.algorithm == pk::kDsa ? 2 : 1, yi = gi + 1;
    auto p = bn(pub.mpis[0]), g = bn(pub.mpis[gi]), y = bn(pub.mpis[yi]), x = bn(s.mpis[0].span());
    BnPtr r(BN_new());
    if (!BN_mod_exp(r.get(), g.get(), x.get(), p.get(), ctx.get())) return ossl_fail("Failed to compute public value");
    return BN_cmp(r.get(), y.get()) == 0;
  }
  if (pub.algorithm == pk::kEcdsa || pub.algorithm == pk::kEcdh) {
    if (s.mpis.size() != 1) return base::fail("Invalid EC secret key");
    if (auto info = nist_curve(pub.curve)) {
      std::unique_ptr<EC_GROUP, EcGroupDeleter> group(EC_GROUP_new_by_curve_name(info->nid));
      std::unique_ptr<EC_POINT, EcPointDeleter> point(EC_POINT_new(group.get()));
      auto d = bn(s.mpis[0].span());
      if (!group || !point || !EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, ctx.get()))
        return ossl_fail("Failed to compute EC public point");
      Bytes enc(1 + 2 * info->field_bytes);
      std::size_t n = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, enc.data(), enc.size(),
                                         ctx.get());
      if (n == 0) return ossl_fail("Failed to encode EC public point");
      enc.resize(n);
      return enc == pub.mpis[0];
    }
    if (pub.curve == Curve::curve25519_legacy()) {
      auto key = KIVO_TRY(private_pkey(pub, s));
      auto p = KIVO_TRY(raw_public_of(key.get()));
      Bytes want = {0x40};
      put(want, p);
      return want == pub.mpis[0];
    }
    return base::fail("Unsupported curve " + pub.curve.name());
  }
  if (pub.algorithm == pk::kEdDsaLegacy) {
    auto key = KIVO_TRY(private_pkey(pub, s));
    auto p = KIVO_TRY(raw_public_of(key.get()));
    Bytes want = {0x40};
    put(want, p);
    return want == pub.mpis[0];
  }
  return base::fail("Unsupported public key algorithm " + public_key_algorithm_name(pub.algorithm));
}

base::Result<GeneratedKey> generate_key_material(std::uint8_t version, std::uint8_t algorithm, std::uint32_t created,
                                                 std::size_t bits) {
  GeneratedKey g;
  g.pub.version = version;
  g.pub.created = created;
  g.pub.algorithm = algorithm;
  if (is_rsa(algorithm)) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), int(bits)) <= 0)
      return ossl_fail("Failed to prepare RSA key generation");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &raw) <= 0) return ossl_fail("Failed to generate RSA key");
    PkeyPtr key(raw);
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
    BnPtr bn_n(n), bn_e(e), bn_d(d), bn_p(p), bn_q(q);
    if (!n || !e || !d || !p || !q) return ossl_fail("Failed to read RSA key");
    // OpenPGP wants p < q and u = p^-1 mod q.
    if (BN_cmp(bn_p.get(), bn_q.get()) > 0) std::swap(bn_p, bn_q);
    BnCtxPtr bctx(BN_CTX_new());
    BnPtr u(BN_mod_inverse(nullptr, bn_p.get(), bn_q.get(), bctx.get()));
    if (!u) return ossl_fail("Failed to compute RSA coefficient");
    g.pub.mpis = {bn_bytes(bn_n.get()), bn_bytes(bn_e.get())};
    g.secret.mpis.push_back(bn_secret(bn_d.get()));
    g.secret.mpis.push_back(bn_secret(bn_p.get()));
    g.secret.mpis.push_back(bn_secret(bn_q.get()));
    g.secret.mpis.push_back(bn_secret(u.get()));
    g.pub.serialize();
    return g;
  }
  const char* name = nullptr;
  switch (algorithm) {
    case pk::kEdDsaLegacy: name = "ED25519"; break;
    case pk::kEcdh: name = "X25519"; break;
    default: name = native_name(algorithm);
  }
  if (!name) return base::fail("Key generation is not supported for " + public_key_algorithm_name(algorithm));
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, name);
  if (!raw) return ossl_fail("Failed to generate key");
  PkeyPtr key(raw);
  auto pubkey = KIVO_TRY(raw_public_of(key.get()));
  auto priv = KIVO_TRY(raw_private_of(key.get()));
  if (algorithm == pk::kEdDsaLegacy) {
    g.pub.curve = Curve::ed25519_legacy();
    Bytes point = {0x40};
    put(point, pubkey);
    g.pub.mpis = {point};
    g.secret.mpis.push_back(base::SecretBytes(strip_zeros(priv.span())));
  } else if (algorithm == pk::kEcdh) {
    g.pub.curve = Curve::curve25519_legacy();
    Bytes point = {0x40};
    put(point, pubkey);
    g.pub.mpis = {point};
    // KDF: SHA2-512 and AES-256 key wrap.
    g.pub.kdf = {0x01, hash::kSha512, sym::kAes256};
    // Stored clamped and big-endian.
    priv[0] &= 248;
    priv[31] &= 127;
    priv[31] |= 64;
    g.secret.mpis.push_back(reversed32(priv.span()));
  } else {
    g.pub.native = pubkey;
    g.secret.native = std::move(priv);
  }
  g.pub.serialize();
  return g;
}

base::Result<GeneratedKey> generate_ec_key_material(std::uint8_t version, std::uint8_t algorithm, const Curve& curve,
                                                    std::uint32_t created) {
  auto info = nist_curve(curve);
  if (!info) return base::fail("Unsupported curve " + curve.name());
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", info->group);
  if (!raw) return ossl_fail("Failed to generate EC key");
  PkeyPtr key(raw);
  std::size_t n = 0;
  EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n);
  Bytes point(n);
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &n) <= 0)
    return ossl_fail("Failed to read EC public key");
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) <= 0) return ossl_fail("Failed to read EC key");
  BnPtr bd(d);
  GeneratedKey g;
  g.pub.version = version;
  g.pub.created = created;
  g.pub.algorithm = algorithm;
  g.pub.curve = curve;
  g.pub.mpis = {point};
  if (algorithm == pk::kEcdh) g.pub.kdf = {0x01, hash::kSha256, sym::kAes128};
  g.secret.mpis.push_back(bn_secret(bd.get()));
  g.pub.serialize();
  return g;
}

// ---- symmetric --------------------------------------------------------------

std::size_t cipher_block_size(std::uint8_t s) {
  switch (s) {
    case sym::kIdea:
    case sym::kTripleDes:
    case sym::kCast5:
    case sym::kBlowfish: return 8;
    case sym::kAes128:
    case sym::kAes192:
    case sym::kAes256:
    case sym::kTwofish:
    case sym::kCamellia128:
    case sym::kCamellia192:
    case sym::kCamellia256: return 16;
    default: return 0;
  }
}

std::size_t cipher_key_size(std::uint8_t s) {
  switch (s) {
    case sym::kIdea:
    case sym::kCast5:
    case sym::kBlowfish:
    case sym::kAes128:
    case sym::kCamellia128: return 16;
    case sym::kTripleDes:
    case sym::kAes192:
    case sym::kCamellia192: return 24;
    case sym::kAes256:
    case sym::kTwofish:
    case sym::kCamellia256: return 32;
    default: return 0;
  }
}

namespace {

const EVP_CIPHER* cfb_cipher(std::uint8_t s) {
  switch (s) {
    case sym::kAes128: return EVP_aes_128_cfb128();
    case sym::kAes192: return EVP_aes_192_cfb128();
    case sym::kAes256: return EVP_aes_256_cfb128();
    case sym::kCamellia128: return EVP_camellia_128_cfb128();
    case sym::kCamellia192: return EVP_camellia_192_cfb128();
    case sym::kCamellia256: return EVP_camellia_256_cfb128();
    case sym::kTripleDes: return EVP_des_ede3_cfb64();
    default: return nullptr;
  }
}

const EVP_CIPHER* ecb_cipher(std::uint8_t s) {
  switch (s) {
    case sym::kAes128: return EVP_aes_128_ecb();
    case sym::kAes192: return EVP_aes_192_ecb();
    case sym::kAes256: return EVP_aes_256_ecb();
    case sym::kCamellia128: return EVP_camellia_128_ecb();
    case sym::kCamellia192: return EVP_camellia_192_ecb();
    case sym::kCamellia256: return EVP_camellia_256_ecb();
    default: return nullptr;
  }
}

const EVP_CIPHER* aead_cipher(std::uint8_t s, std::uint8_t mode) {
  if (mode == aead::kGcm) {
    switch (s) {
      case sym::kAes128: return EVP_aes_128_gcm();
      case sym::kAes192: return EVP_aes_192_gcm();
      case sym::kAes256: return EVP_aes_256_gcm();
    }
  }
  if (mode == aead::kOcb) {
    switch (s) {
      case sym::kAes128: return EVP_aes_128_ocb();
      case sym::kAes192: return EVP_aes_192_ocb();
      case sym::kAes256: return EVP_aes_256_ocb();
    }
  }
  return nullptr;
}

const EVP_CIPHER* ctr_cipher(std::uint8_t s) {
  switch (s) {
    case sym::kAes128: return EVP_aes_128_ctr();
    case sym::kAes192: return EVP_aes_192_ctr();
    case sym::kAes256: return EVP_aes_256_ctr();
    default: return nullptr;
  }
}

base::Result<Bytes> cfb_run(std::uint8_t s, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            std::span<const std::uint8_t> data, bool encrypt) {
  auto stream = KIVO_TRY(CfbStream::create(s, key, iv, encrypt));
  Bytes out(data.size());
  if (auto r = stream.update(data, out.data()); !r) return std::unexpected(r.error());
  if (auto r = stream.finish(); !r) return std::unexpected(r.error());
  return out;
}

// CMAC of [t]_16 || data (the OMAC of the EAX construction).
base::Result<Bytes> omac(std::uint8_t s, std::span<const std::uint8_t> key, std::uint8_t t,
                         std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MAC, MacDeleter> mac_alg(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
  if (!mac_alg) return ossl_fail("CMAC unavailable");
  std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx(EVP_MAC_CTX_new(mac_alg.get()));
  const char* cipher = s == sym::kAes128 ? "AES-128-CBC" : s == sym::kAes192 ? "AES-192-CBC" : "AES-256-CBC";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
                         OSSL_PARAM_construct_end()};
  std::uint8_t block[16] = {};
  block[15] = t;
  std::uint8_t mac[16];
  std::size_t n = 0;
  if (!ctx || !EVP_MAC_init(ctx.get(), key.data(), key.size(), params) || !EVP_MAC_update(ctx.get(), block, 16) ||
      !EVP_MAC_update(ctx.get(), data.data(), data.size()) || !EVP_MAC_final(ctx.get(), mac, &n, sizeof mac))
    return ossl_fail("CMAC failed");
  return Bytes(mac, mac + 16);
}

base::Result<Bytes> ctr_run(std::uint8_t s, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            std::span<const std::uint8_t> data) {
  const EVP_CIPHER* c = ctr_cipher(s);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!c || !ctx || EVP_EncryptInit_ex(ctx.get(), c, nullptr, key.data(), iv.data()) <= 0)
    return ossl_fail("Failed to start cipher");
  Bytes out(data.size() + 16);
  auto n = cipher_update(ctx.get(), out.data(), data);
  int m = 0;
  if (!n || EVP_EncryptFinal_ex(ctx.get(), out.data() + *n, &m) <= 0) return ossl_fail("Cipher failed");
  out.resize(*n + std::size_t(m));
  return out;
}

base::Result<Bytes> eax_tag(std::uint8_t s, std::span<const std::uint8_t> key, const Bytes& n_mac,
                            std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ct) {
  auto h = KIVO_TRY(omac(s, key, 1, ad));
  auto c = KIVO_TRY(omac(s, key, 2, ct));
  Bytes tag(16);
  for (int i = 0; i < 16; ++i) tag[i] = n_mac[i] ^ h[i] ^ c[i];
  return tag;
}

}  // namespace

base::Result<std::size_t> cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> data,
                                        std::size_t max_piece) {
  if (max_piece == 0 || max_piece > kMaxCipherUpdate) max_piece = kMaxCipherUpdate;
  std::size_t written = 0;
  while (!data.empty()) {
    std::span<const std::uint8_t> piece = data.first(std::min(data.size(), max_piece));
    int n = 0;
    if (EVP_CipherUpdate(ctx, out + written, &n, piece.data(), int(piece.size())) <= 0 || n < 0)
      return ossl_fail("Cipher failed");
    written += std::size_t(n);
    data = data.subspan(piece.size());
  }
  return written;
}

base::Result<CfbStream> CfbStream::create(std::uint8_t s, std::span<const std::uint8_t> key,
                                          std::span<const std::uint8_t> iv, bool encrypt) {
  const EVP_CIPHER* c = cfb_cipher(s);
  if (!c) return base::fail("Unsupported symmetric algorithm " + symmetric_algorithm_name(s));
  if (key.size() != std::size_t(EVP_CIPHER_get_key_length(c)) || iv.size() != cipher_block_size(s))
    return base::fail("Invalid key or IV size");
  CfbStream out;
  out.ctx_.reset(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* blocks = encrypt ? nullptr : ecb_cipher(s);
  if (blocks && iv.size() == sizeof out.previous_) {
    out.by_blocks_ = true;
    out.block_ = iv.size();
    std::memcpy(out.previous_, iv.data(), iv.size());
    if (!out.ctx_ || EVP_EncryptInit_ex(out.ctx_.get(), blocks, nullptr, key.data(), nullptr) <= 0 ||
        EVP_CIPHER_CTX_set_padding(out.ctx_.get(), 0) <= 0)
      return ossl_fail("Failed to start cipher");
    return out;
  }
  if (!out.ctx_ || EVP_CipherInit_ex(out.ctx_.get(), c, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) <= 0)
    return ossl_fail("Failed to start cipher");
  return out;
}

base::Result<void> CfbStream::block_cipher(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  auto n = cipher_update(ctx_.get(), out, std::span(in, size));
  if (!n || *n != size) return ossl_fail("Cipher failed");
  return {};
}

base::Result<void> CfbStream::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!by_blocks_) {
    auto n = cipher_update(ctx_.get(), out, in);
    if (!n || *n != in.size()) return ossl_fail("Cipher failed");
    return {};
  }
  // Plaintext block i is ciphertext block i added to the cipher of
  // ciphertext block i - 1 (of the IV for the first).
  constexpr std::size_t kSliceBlocks = 4096;
  while (!in.empty()) {
    if (used_ < block_) {
      std::size_t n = std::min(block_ - used_, in.size());
      for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = in[i];
        out[i] = std::uint8_t(c ^ stream_[used_ + i]);
        current_[used_ + i] = c;
      }
      used_ += n;
      if (used_ == block_) std::memcpy(previous_, current_, block_);
      in = in.subspan(n);
      out += n;
      continue;
    }
    std::size_t blocks = std::min(in.size() / block_, kSliceBlocks);
    if (blocks == 0) {
      if (auto r = block_cipher(previous_, block_, stream_); !r) return r;
      used_ = 0;
      continue;
    }
    std::size_t size = blocks * block_;
    if (scratch_.size() < kSliceBlocks * block_) scratch_ = base::SecretBytes(kSliceBlocks * block_);
    std::uint8_t* stream = scratch_.data();
    if (auto r = block_cipher(previous_, block_, stream); !r) return r;
    if (blocks > 1)
      if (auto r = block_cipher(in.data(), size - block_, stream + block_); !r) return r;
    std::memcpy(previous_, in.data() + size - block_, block_);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(in[i] ^ stream[i]);
    in = in.subspan(size);
    out += size;
  }
  return {};
}

base::Result<void> CfbStream::finish() {
  if (by_blocks_) return {};
  // A stream mode: the final call completes the context and writes nothing.
  std::uint8_t rest[32];
  int m = 0;
  if (EVP_CipherFinal_ex(ctx_.get(), rest, &m) <= 0 || m != 0) return ossl_fail("Cipher failed");
  return {};
}

base::Result<base::SecretBytes> cfb_decrypt(std::uint8_t s, std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> iv, std::span<const std::uint8_t> data) {
  auto out = KIVO_TRY(cfb_run(s, key, iv, data, false));
  base::SecretBytes secret(out);
  base::secure_zero(out.data(), out.size());
  return secret;
}

base::Result<Bytes> cfb_encrypt(std::uint8_t s, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                std::span<const std::uint8_t> data) {
  return cfb_run(s, key, iv, data, true);
}

std::size_t aead_nonce_length(std::uint8_t mode) {
  switch (mode) {
    case aead::kEax: return 16;
    case aead::kOcb: return 15;
    case aead::kGcm: return 12;
    default: return 0;
  }
}

base::Result<Bytes> aead_encrypt(std::uint8_t s, std::uint8_t mode, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                                 std::span<const std::uint8_t> plain) {
  if (key.size() != cipher_key_size(s) || nonce.size() != aead_nonce_length(mode))
    return base::fail("Invalid AEAD key or nonce size");
  if (mode == aead::kEax) {
    if (!ctr_cipher(s)) return base::fail("Unsupported symmetric algorithm " + symmetric_algorithm_name(s));
    auto n_mac = KIVO_TRY(omac(s, key, 0, nonce));
    auto ct = KIVO_TRY(ctr_run(s, key, n_mac, plain));
    auto tag = KIVO_TRY(eax_tag(s, key, n_mac, ad, ct));
    put(ct, tag);
    return ct;
  }
  const EVP_CIPHER* c = aead_cipher(s, mode);
  if (!c) return base::fail("Unsupported AEAD algorithm");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), c, nullptr, nullptr, nullptr) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr) <= 0 ||
      (mode == aead::kOcb && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, nullptr) <= 0) ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) <= 0)
    return ossl_fail("Failed to start AEAD");
  int n = 0;
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, ad.data(), int(ad.size())) <= 0)
    return ossl_fail("AEAD failed");
  Bytes out(plain.size() + 32);
  int m = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), int(plain.size())) <= 0 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) <= 0)
    return ossl_fail("AEAD failed");
  out.resize(std::size_t(n + m));
  std::uint8_t tag[16];
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag) <= 0) return ossl_fail("AEAD failed");
  out.insert(out.end(), tag, tag + 16);
  return out;
}

base::Result<std::size_t> aead_decrypt_into(std::uint8_t s, std::uint8_t mode, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                                           std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  if (key.size() != cipher_key_size(s) || nonce.size() != aead_nonce_length(mode))
    return base::fail("Invalid AEAD key or nonce size");
  if (data.size() < 16) return base::fail("AEAD data too short");
  auto ct = data.first(data.size() - 16);
  auto tag = data.last(16);
  if (out.size() < ct.size()) return base::fail("AEAD output buffer too small");
  if (mode == aead::kEax) {
    if (!ctr_cipher(s)) return base::fail("Unsupported symmetric algorithm " + symmetric_algorithm_name(s));
    auto n_mac = KIVO_TRY(omac(s, key, 0, nonce));
    auto want = KIVO_TRY(eax_tag(s, key, n_mac, ad, ct));
    if (CRYPTO_memcmp(want.data(), tag.data(), 16) != 0) return base::fail("AEAD authentication failed");
    auto plain = KIVO_TRY(ctr_run(s, key, n_mac, ct));
    std::memcpy(out.data(), plain.data(), plain.size());
    base::secure_zero(plain.data(), plain.size());
    return plain.size();
  }
  const EVP_CIPHER* c = aead_cipher(s, mode);
  if (!c) return base::fail("Unsupported AEAD algorithm");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), c, nullptr, nullptr, nullptr) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) <= 0 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) <= 0)
    return ossl_fail("Failed to start AEAD");
  int n = 0;
  if (!ad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, ad.data(), int(ad.size())) <= 0)
    return ossl_fail("AEAD failed");
  int m = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct.data(), int(ct.size())) <= 0) return ossl_fail("AEAD failed");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) <= 0) {
    ERR_clear_error();
    return base::fail("AEAD authentication failed");
  }
  return std::size_t(n + m);
}

base::Result<base::SecretBytes> aead_decrypt(std::uint8_t s, std::uint8_t mode, std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                                             std::span<const std::uint8_t> data) {
  // Room past the ciphertext for what the cipher's final step may write.
  auto out = base::SecretBytes::uninitialized(data.size() < 16 ? 0 : data.size() - 16 + 32);
  auto n = KIVO_TRY(aead_decrypt_into(s, mode, key, nonce, ad, data, out.mutable_span()));
  out.resize(n);
  return out;
}

base::Result<base::SecretBytes> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                            std::span<const std::uint8_t> info, std::size_t length) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return ossl_fail("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty())
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  base::SecretBytes out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), length, params) <= 0) return ossl_fail("HKDF failed");
  return out;
}

}  // namespace ostrel::openpgp
