/*
 * Parses an SSH private key by trying the OpenSSH form, then PKCS#8 PEM, then PKCS#1 PEM, the last
 * two for RSA only. OpenSSL decodes the PEM bodies and rsa_key_pair converts the result, so the
 * caller gets a PrivateKey whichever form matched.
 */
#include "kivo/ssh/parse.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "ssh/openssl_key.h"
#include "ssh/pem.h"

namespace kivo::ssh {

namespace {

struct Pkcs8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The RSA key of a PKCS#8 (`pkcs8`) or PKCS#1 DER body; null when the body
// is not one, or (PKCS#8) holds a key of another algorithm.
EvpPkey decode_rsa(std::span<const std::uint8_t> der, bool pkcs8) {
  // The d2i calls advance p past the bytes they consumed, so p != end means data trails the
  // structure, and the body is refused.
  const unsigned char* p = der.data();
  const unsigned char* end = der.data() + der.size();
  EvpPkey key;
  if (pkcs8) {
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info || p != end) return nullptr;
    const ASN1_OBJECT* algorithm = nullptr;
    // algorithm points into info, which keeps ownership, so it is not freed here.
    if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1 ||
        OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
      return nullptr;
    }
    key.reset(EVP_PKCS82PKEY(info.get()));
  } else {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    if (p != end) return nullptr;
  }
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) return nullptr;
  return key;
}

EvpPkey read_rsa_pem(std::string_view text, std::string_view label, bool pkcs8) {
  auto pem = read_pem(text, std::nullopt);
  // The label decides how the body is decoded, so it has to match exactly before any DER parsing
  // starts.
  if (!pem || pem->label != label) return nullptr;
  return decode_rsa(pem->body.span(), pkcs8);
}

}  // namespace

base::Result<PrivateKey> parse_ssh_private_key(std::string_view text) {
  auto openssh = read_openssh_private_key(text);
  if (openssh) return openssh;
  EvpPkey rsa = read_rsa_pem(text, "PRIVATE KEY", true);
  if (!rsa) rsa = read_rsa_pem(text, "RSA PRIVATE KEY", false);
  // The PEM attempts report failure only as null, so the error kept from the OpenSSH attempt is
  // the one returned.
  if (!rsa) return std::unexpected(std::move(openssh.error()).context("Failed to parse SSH private key"));
  auto key = rsa_key_pair(rsa.get(), "");
  if (!key) return std::unexpected(std::move(key.error()).context("Failed to convert RSA PEM key to SSH key format"));
  return PrivateKey::unencrypted(std::move(*key));
}

}  // namespace kivo::ssh
