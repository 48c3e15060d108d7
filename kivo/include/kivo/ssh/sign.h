// SSH signatures (RFC 4253 section 6.6, RFC 8332, RFC 5656, RFC 8709) and
// key fingerprints.
//
// A signature blob is: string algorithm name, string signature bytes. The
// bytes are the 64-byte Ed25519 signature, the RSASSA-PKCS1-v1_5 signature
// (as long as the modulus), or for ECDSA the encoding of mpint r, mpint s.
#pragma once

#include <cstdint>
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

// Signs `data` with `key`: Ed25519; RSA with SHA-512 when `flags` has 0x04,
// else SHA-256 when it has 0x02, else SHA-1 ("ssh-rsa"); ECDSA on P-256,
// P-384 and P-521 with the curve's hash. Other key types fail with
// "Signature for key type not implemented". The RSA key is rebuilt from n,
// e, d, p and q (its CRT values recomputed); one that does not rebuild
// fails, as does a signing primitive's own failure.
base::Result<Signature> sign_data(const KeyPair& key, std::span<const std::uint8_t> data, std::uint32_t flags);

// Checks the signature blob `signature` over `data` with the public key
// blob `public_key` (Ed25519, RSA with any of the three hashes, ECDSA).
base::Result<void> verify_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> data,
                                    std::span<const std::uint8_t> signature);

// "SHA256:" and the unpadded base64 of the SHA-256 digest of a key blob.
std::string sha256_fingerprint(std::span<const std::uint8_t> public_key_blob);

}  // namespace kivo::ssh
