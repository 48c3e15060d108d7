/*
 * Converts OpenSSL RSA and Ed25519 keys into SSH key pairs. Each converter checks the algorithm,
 * extracts the numbers or raw bytes from the EVP_PKEY, writes them as SSH wire fields in
 * private-key order, and passes those bytes to KeyPair::from_fields with the algorithm name and
 * comment.
 */
#include "ssh/openssl_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <array>

#include "kivo/ssh/wire.h"

namespace kivo::ssh {

namespace {

struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn_param(const EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, so the returned Bn owns it. A parameter
  // the key lacks comes back as null.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return Bn(bn);
}

void write_bn(WireWriter& w, const BIGNUM* bn) {
  // The private exponent and the primes pass through this buffer, hence the secret type.
  base::SecretBytes magnitude(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, magnitude.data());
  w.write_mpint(magnitude.span());
}

}  // namespace

base::Result<KeyPair> rsa_key_pair(const EVP_PKEY* key, std::string comment) {
  if (EVP_PKEY_is_a(key, "RSA") != 1) return base::fail("not an RSA key");
  if (bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR3)) return base::fail("RSA keys with more than two primes have no SSH form");
  Bn n = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
  Bn e = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
  Bn d = bn_param(key, OSSL_PKEY_PARAM_RSA_D);
  Bn p = bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  Bn q = bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  Bn iqmp = bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // A public-only RSA key gets as far as this check and fails on its missing d and factors.
  if (!n || !e || !d || !p || !q || !iqmp) return base::fail("RSA key without its private parameters");
  WireWriter fields;
  // iqmp goes before p and q; rsa_private_key in sign.cc reads the fields back in this same order.
  for (const BIGNUM* bn : {n.get(), e.get(), d.get(), iqmp.get(), p.get(), q.get()}) write_bn(fields, bn);
  return KeyPair::from_fields("ssh-rsa", std::move(fields).take(), std::move(comment));
}

base::Result<KeyPair> ed25519_key_pair(const EVP_PKEY* key, std::string comment) {
  if (EVP_PKEY_is_a(key, "ED25519") != 1) return base::fail("not an Ed25519 key");
  // Bytes 0 to 31 take the seed and 32 to 63 the public key. The SSH secret field is the whole
  // buffer and the public field its second half.
  base::SecretBytes secret(64);
  std::size_t seed_size = 32;
  std::size_t public_size = 32;
  if (EVP_PKEY_get_raw_private_key(key, secret.data(), &seed_size) != 1 || seed_size != 32 ||
      EVP_PKEY_get_raw_public_key(key, secret.data() + 32, &public_size) != 1 || public_size != 32) {
    return base::fail("Ed25519 key without its raw keys");
  }
  WireWriter fields;
  fields.write_string(secret.span().subspan(32));
  fields.write_string(secret.span());
  return KeyPair::from_fields("ssh-ed25519", std::move(fields).take(), std::move(comment));
}

}  // namespace kivo::ssh
