/*
 * Makes a new SSH key pair and returns it as OpenSSH text, the private half sealed when a
 * passphrase is given. The comment is cleaned first, make_key has OpenSSL create the key, and
 * PrivateKey writes it out; failures on the way come back as GenerationFailed.
 */
#include "kivo/ssh/generate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "base/text.h"
#include "kivo/ssh/key.h"
#include "ssh/openssl_key.h"

namespace kivo::ssh {

namespace {

base::Error generation_failed(std::string message) {
  return ssh_key_error(SshKeyError::Kind::GenerationFailed, std::move(message));
}

base::Result<KeyPair> make_key(KeyType type, std::string comment) {
  if (type == KeyType::Ed25519) {
    base::SecretBytes seed(32);
    if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) return base::fail("no random seed");
    EvpPkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return base::fail("Ed25519 key generation failed");
    return ed25519_key_pair(key.get(), std::move(comment));
  }
  // Every type other than Ed25519 and Rsa2048 gets 4096 bits.
  unsigned int bits = type == KeyType::Rsa2048 ? 2048 : 4096;
  EvpPkey key(EVP_RSA_gen(bits));
  if (!key) return base::fail("RSA key generation failed");
  return rsa_key_pair(key.get(), std::move(comment));
}

std::string normalize_key_comment(std::string_view comment) {
  std::string text(comment);
  // The public key is one line of text, which a line break in the comment would split. Trimming
  // comes after, so a trailing break leaves no space behind.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(base::trim_white_space(text));
}

}  // namespace

base::Result<GeneratedKeyPair> generate_ssh_key_pair(KeyType type, std::string_view comment,
                                                    const std::optional<base::SecretString>& passphrase) {
  auto key = make_key(type, normalize_key_comment(comment));
  if (!key) return std::unexpected(generation_failed(key.error().message()));
  std::string public_key = key->public_key().to_openssh();
  // An empty passphrase counts as none; PrivateKey::encrypted would fail on it, since bcrypt_pbkdf
  // refuses empty input.
  if (!passphrase || passphrase->empty()) {
    return GeneratedKeyPair{std::move(public_key), PrivateKey::unencrypted(std::move(*key)).to_openssh()};
  }
  auto sealed = PrivateKey::encrypted(*key, passphrase->view());
  if (!sealed) return std::unexpected(generation_failed(sealed.error().message()));
  return GeneratedKeyPair{std::move(public_key), sealed->to_openssh()};
}

}  // namespace kivo::ssh
