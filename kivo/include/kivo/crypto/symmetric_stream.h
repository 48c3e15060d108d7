// AES-256-GCM over a message given in pieces: the blob `encrypt_symmetric`
// makes (nonce || ciphertext || tag), a piece at a time, for a message too
// large to be held twice.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.h"
#include "base/result.h"
#include "kivo/crypto/symmetric.h"

struct evp_cipher_ctx_st;

namespace kivo {

class SymmetricSealer {
 public:
  // A fresh random nonce; the tag's label is the associated data. Error: the
  // cipher error ("Error", tagged `CipherError`), also for a key that is not
  // `kSymmetricKeyLen` bytes.
  static base::Result<SymmetricSealer> begin(std::span<const std::uint8_t> key, const EncryptionTag& tag);

  SymmetricSealer(SymmetricSealer&&) noexcept = default;
  SymmetricSealer& operator=(SymmetricSealer&&) noexcept = default;
  ~SymmetricSealer();

  std::span<const std::uint8_t> nonce() const { return nonce_; }
  // Appends the sealed piece to `out` (as many bytes as the piece). Error:
  // the cipher error, also once the message passes GCM's limit.
  base::Result<void> update(std::span<const std::uint8_t> plaintext, base::Bytes& out);
  // Ends the message and appends its tag; the sealer is then spent.
  base::Result<void> finish(base::Bytes& out);

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  SymmetricSealer() = default;
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
  std::array<std::uint8_t, kBlobNonceLen> nonce_{};
  std::uint64_t sealed_ = 0;
};

}  // namespace kivo
