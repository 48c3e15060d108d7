// SSH key pairs from OpenSSL keys.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "kivo/ssh/key.h"

namespace kivo::ssh {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// The SSH key pair of an RSA key (n, e, d, iqmp, p, q). A key with more than
// two primes has no SSH form and fails.
base::Result<KeyPair> rsa_key_pair(const EVP_PKEY* key, std::string comment);

// The SSH key pair of an Ed25519 key.
base::Result<KeyPair> ed25519_key_pair(const EVP_PKEY* key, std::string comment);

}  // namespace kivo::ssh
