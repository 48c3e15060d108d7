// SSH signatures (RFC 4253 section 6.6, RFC 8332, RFC 5656, RFC 8709) and
// key fingerprints.
//
// A signature blob is: string algorithm name, string signature bytes. The
// bytes are the 64-byte Ed25519 signature, the RSASSA-PKCS1-v1_5 signature
// (as long as the modulus), or for ECDSA the encoding of mpint r, mpint s.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/result.h"
#include "kivo/ssh/key.h"

namespace kivo::ssh {

// Flag bits of an agent sign request that choose the RSA hash.
inline constexpr std::uint32_t kRsaSha2_256Flag = 0x02;
inline constexpr std::uint32_t kRsaSha2_512Flag = 0x04;

struct Signature {
  std::string algorithm;  // "ssh-ed25519", "rsa-sha2-512", "ecdsa-sha2-nistp256", ...
  base::Bytes bytes;

  // The signature blob.
  base::Bytes blob() const;
};

// A private key in the signing primitive's own form, made once and kept for
// every signature with it: importing a key costs about as much as an Ed25519
// signature, and the RSA primitive keeps its blinding and Montgomery values
// with the key object, so a key imported anew for each signature pays for
// them each time. The imported key is freed, its private values cleared,
// with this object. One object may sign on several threads at once.
class SigningKey {
 public:
  // Never fails: a key that does not import (an RSA key that does not
  // rebuild, a key type without signing) gives an object whose every
  // signature fails with that reason.
  static SigningKey import(const KeyPair& key);

  // Signs `data`: Ed25519; RSA with SHA-512 when `flags` has 0x04, else
  // SHA-256 when it has 0x02, else SHA-1 ("ssh-rsa"); ECDSA on P-256, P-384
  // and P-521 with the curve's hash. Other key types fail with "Signature for
  // key type not implemented". The RSA key is rebuilt from n, e, d, p and q
  // (its CRT values recomputed); one that does not rebuild fails, as does a
  // signing primitive's own failure.
  base::Result<Signature> sign(std::span<const std::uint8_t> data, std::uint32_t flags) const;

  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();

 private:
  struct Imported;
  explicit SigningKey(std::unique_ptr<const Imported> imported);
  std::unique_ptr<const Imported> imported_;
};

// Signs `data` with `key` once, as `SigningKey::sign` does.
base::Result<Signature> sign_data(const KeyPair& key, std::span<const std::uint8_t> data, std::uint32_t flags);

// Checks the signature blob `signature` over `data` with the public key
// blob `public_key` (Ed25519, RSA with any of the three hashes, ECDSA).
base::Result<void> verify_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> data,
                                    std::span<const std::uint8_t> signature);

// "SHA256:" and the unpadded base64 of the SHA-256 digest of a key blob.
std::string sha256_fingerprint(std::span<const std::uint8_t> public_key_blob);

}  // namespace kivo::ssh
