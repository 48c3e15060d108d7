// The primitives of the OpenPGP layer on OpenSSL libcrypto: hashes, raw
// signatures, key material from and to OpenSSL keys, ciphers and AEAD.
// Every OpenSSL handle lives in a unique_ptr with its deleter.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "base/secret.h"
#include "ostrel/openpgp/packet.h"

namespace ostrel::openpgp {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EvpPkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct EvpCipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxDeleter>;
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;

// The last OpenSSL error as text, with `what` in front.
std::string openssl_error(std::string_view what);

const EVP_MD* evp_md(std::uint8_t hash_algorithm);
std::size_t digest_size(std::uint8_t hash_algorithm);
base::Result<Bytes> digest(std::uint8_t hash_algorithm, std::span<const std::uint8_t> data);

// Incremental hashing.
class Hasher {
 public:
  static base::Result<Hasher> create(std::uint8_t hash_algorithm);
  void update(std::span<const std::uint8_t> data);
  Bytes finish();
  Hasher clone() const;

 private:
  MdCtxPtr ctx_;
};

base::Result<void> random_bytes(std::span<std::uint8_t> out);

// Raw signature over a digest with the key's algorithm; fills the
// algorithm-specific fields of `sig` (mpis or native).
base::Result<void> sign_digest(const PublicKeyPacket& pub, const SecretKeyMaterial& secret, std::uint8_t hash_algorithm,
                               std::span<const std::uint8_t> digest, SignaturePacket& sig);
// Raw verification of `sig` over a digest with the public key.
base::Result<void> verify_digest(const PublicKeyPacket& pub, std::uint8_t hash_algorithm,
                                 std::span<const std::uint8_t> digest, const SignaturePacket& sig);

// Whether this layer can use the public key for its primitives.
bool usable_public_parameters(const PublicKeyPacket& pub);

// Recomputes the public parameters from the secret ones and compares them.
// Returns an error when the computation itself fails; false on a mismatch.
base::Result<bool> secret_matches_public(const PublicKeyPacket& pub, const SecretKeyMaterial& secret);

// OpenSSL keys from OpenPGP key material.
base::Result<PkeyPtr> public_pkey(const PublicKeyPacket& pub);
base::Result<PkeyPtr> private_pkey(const PublicKeyPacket& pub, const SecretKeyMaterial& secret);

// New key material. `algorithm` is one of RSA (with `bits`), EdDSA legacy,
// ECDH over Curve25519, Ed25519, X25519, Ed448, X448.
struct GeneratedKey {
  PublicKeyPacket pub;
  SecretKeyMaterial secret;
};
base::Result<GeneratedKey> generate_key_material(std::uint8_t version, std::uint8_t algorithm, std::uint32_t created,
                                                 std::size_t bits);
// ECDSA or ECDH key material on a named (non-25519) curve.
base::Result<GeneratedKey> generate_ec_key_material(std::uint8_t version, std::uint8_t algorithm, const Curve& curve,
                                                    std::uint32_t created);

// Symmetric ciphers by OpenPGP identifier.
std::size_t cipher_block_size(std::uint8_t symmetric);
std::size_t cipher_key_size(std::uint8_t symmetric);
// OpenSSL takes an int length per update; longer inputs go in pieces of at
// most this many bytes (a multiple of every block size, below INT_MAX).
inline constexpr std::size_t kMaxCipherUpdate = std::size_t(1) << 30;
// Feeds `data` to an initialised cipher context in pieces of at most
// `max_piece` bytes (kMaxCipherUpdate when 0 or larger), writing the output
// from `out` on; returns the number of bytes written.
base::Result<std::size_t> cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> data,
                                        std::size_t max_piece = kMaxCipherUpdate);
// Plain CFB as a stream: pieces fed one after the other come out as one
// call over their concatenation would give them. Decryption needs the
// cipher of each ciphertext block alone, so it runs the block cipher over
// many blocks at once (ECB) and adds them in; encryption is one block after
// the other by nature.
class CfbStream {
 public:
  static base::Result<CfbStream> create(std::uint8_t symmetric, std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> iv, bool encrypt);
  // Writes `in.size()` bytes from `out` on (`out` may be `in.data()`).
  base::Result<void> update(std::span<const std::uint8_t> in, std::uint8_t* out);
  base::Result<void> finish();

 private:
  CfbStream() = default;
  base::Result<void> block_cipher(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

  CipherCtxPtr ctx_;        // CFB itself, or the block cipher (ECB) when decrypting
  bool by_blocks_ = false;  // decrypting through the block cipher
  std::size_t block_ = 16;
  std::uint8_t previous_[16] = {};  // the last whole ciphertext block (first the IV)
  std::uint8_t current_[16] = {};   // the ciphertext block under way
  std::uint8_t stream_[16] = {};    // the key stream of the block under way
  std::size_t used_ = 16;           // bytes of the block under way done
  base::SecretBytes scratch_;
};
// Plain CFB (no OpenPGP resynchronisation), as used by secret keys.
base::Result<base::SecretBytes> cfb_decrypt(std::uint8_t symmetric, std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> iv, std::span<const std::uint8_t> data);
base::Result<Bytes> cfb_encrypt(std::uint8_t symmetric, std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> iv, std::span<const std::uint8_t> data);
// AEAD with a 16-byte tag appended to the ciphertext.
// Decrypts into `out` (at least the ciphertext's size) and returns the
// plaintext's size; on failure `out` may hold unauthenticated bytes, which
// the caller discards.
base::Result<std::size_t> aead_decrypt_into(std::uint8_t symmetric, std::uint8_t mode, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                                           std::span<const std::uint8_t> data, std::span<std::uint8_t> out);
base::Result<base::SecretBytes> aead_decrypt(std::uint8_t symmetric, std::uint8_t mode, std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                                             std::span<const std::uint8_t> data);
base::Result<Bytes> aead_encrypt(std::uint8_t symmetric, std::uint8_t mode, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ad,
                                 std::span<const std::uint8_t> plain);
std::size_t aead_nonce_length(std::uint8_t mode);
base::Result<base::SecretBytes> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                            std::span<const std::uint8_t> info, std::size_t length);

}  // namespace ostrel::openpgp
