#include "kivo/crypto/symmetric.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "kivo/crypto/symmetric_stream.h"

namespace kivo {
namespace {

// GCM's limit on the plaintext of one message: 2^36 - 32 bytes.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

base::Error cipher_error() { return base::Error::of(CipherError{}, "Error"); }

// The cipher, fetched once for the process: given the built-in object, every
// initialisation would look the implementation up by name again. A fetched
// cipher may be used by any number of threads at once; it is never freed.
// Null when the provider lacks it, and then every use fails.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// GCM's default nonce length, so the key and nonce go in with the cipher.
static_assert(kBlobNonceLen == 12);

}  // namespace

std::string encryption_tag_label(const EncryptionTag& tag) {
  switch (tag.kind) {
    case EncryptionTagKind::VaultContent: return "vaultcontent";
    case EncryptionTagKind::ItemKey: return "itemkey";
    case EncryptionTagKind::ItemContent: return "itemcontent";
    case EncryptionTagKind::LinkKey: return "linkkey";
    case EncryptionTagKind::FileKey: return "filekey";
    case EncryptionTagKind::FileData: return "filedata";
    case EncryptionTagKind::FileMetadata: return "v2;filemetadata.item.kivo.ostrel";
    case EncryptionTagKind::FileDataV2:
      return fmt::format("v2;{};{};filedata.item.kivo.ostrel", tag.chunk_index, tag.total_chunks);
    case EncryptionTagKind::FolderKey: return "key.folder.kivo.ostrel";
    case EncryptionTagKind::FolderContent: return "content.folder.kivo.ostrel";
    case EncryptionTagKind::ShareKey: return "sharekey";
    case EncryptionTagKind::PersonalAccessTokenKey: return "ostrel.kivo.personal_access_token.key";
    case EncryptionTagKind::Payload: return "ostrel.kivo.payload";
    case EncryptionTagKind::None: return "";
  }
  return "";
}

void SymmetricSealer::Free::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

SymmetricSealer::~SymmetricSealer() = default;

base::Result<SymmetricSealer> SymmetricSealer::begin(std::span<const std::uint8_t> key, const EncryptionTag& tag) {
  if (key.size() != kSymmetricKeyLen) return base::fail(cipher_error());
  SymmetricSealer sealer;
  if (RAND_bytes(sealer.nonce_.data(), static_cast<int>(kBlobNonceLen)) != 1) return base::fail(cipher_error());
  sealer.ctx_.reset(EVP_CIPHER_CTX_new());
  const std::string aad = encryption_tag_label(tag);
  int len = 0;
  const bool ok =
      sealer.ctx_ && aes_256_gcm() != nullptr &&
      EVP_EncryptInit_ex(sealer.ctx_.get(), aes_256_gcm(), nullptr, key.data(), sealer.nonce_.data()) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(sealer.ctx_.get(), nullptr, &len, reinterpret_cast<const std::uint8_t*>(aad.data()),
                                        static_cast<int>(aad.size())) == 1);
  if (!ok) return base::fail(cipher_error());
  return sealer;
}

base::Result<void> SymmetricSealer::update(std::span<const std::uint8_t> plaintext, base::Bytes& out) {
  if (!ctx_ || plaintext.size() > kMaxPlaintext - sealed_) return base::fail(cipher_error());
  const std::size_t at = out.size();
  // Room for a block the cipher may have held back from an earlier piece,
  // made at once (growing as the buffer would by itself).
  const std::size_t room = at + plaintext.size() + 16;
  if (out.capacity() < room) out.reserve(std::max(room, 2 * out.capacity()));
  std::size_t read = 0;
  std::size_t written = 0;
  // In slices, each made room for just before the cipher writes it: the
  // zero fill of the growth stays in the cache instead of a separate pass
  // over the whole output.
  constexpr std::size_t kSlice = std::size_t{256} << 10;
  while (read < plaintext.size()) {
    const std::size_t slice = std::min(plaintext.size() - read, kSlice);
    out.resize(at + written + slice + 16);
    int len = 0;
    if (EVP_EncryptUpdate(ctx_.get(), out.data() + at + written, &len, plaintext.data() + read,
                          static_cast<int>(slice)) != 1) {
      return base::fail(cipher_error());
    }
    read += slice;
    written += static_cast<std::size_t>(len);
  }
  out.resize(at + written);
  sealed_ += plaintext.size();
  return {};
}

base::Result<void> SymmetricSealer::finish(base::Bytes& out) {
  if (!ctx_) return base::fail(cipher_error());
  const std::size_t at = out.size();
  out.resize(at + 16 + kBlobTagLen);
  int len = 0;
  bool ok = EVP_EncryptFinal_ex(ctx_.get(), out.data() + at, &len) == 1;
  const std::size_t tag_at = at + static_cast<std::size_t>(len);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kBlobTagLen, out.data() + tag_at) == 1;
  ctx_.reset();
  if (!ok) return base::fail(cipher_error());
  out.resize(tag_at + kBlobTagLen);
  return {};
}

base::Result<base::Bytes> encrypt_symmetric(std::span<const std::uint8_t> plaintext,
                                            std::span<const std::uint8_t> key, const EncryptionTag& tag) {
  if (plaintext.size() > kMaxPlaintext) return base::fail(cipher_error());
  auto sealer = SymmetricSealer::begin(key, tag);
  if (!sealer) return std::unexpected(std::move(sealer.error()));
  base::Bytes out;
  out.reserve(kBlobOverhead + plaintext.size());
  out.insert(out.end(), sealer->nonce().begin(), sealer->nonce().end());
  if (auto sealed = sealer->update(plaintext, out); !sealed) return std::unexpected(std::move(sealed.error()));
  if (auto ended = sealer->finish(out); !ended) return std::unexpected(std::move(ended.error()));
  return out;
}

base::Result<void> decrypt_symmetric_into(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> key,
                                          const EncryptionTag& tag, base::SecretBytes& out) {
  // Whatever the buffer held before goes first.
  base::secure_zero(out.data(), out.size());
  out.clear();
  if (key.size() != kSymmetricKeyLen || blob.size() < kBlobOverhead) return base::fail(cipher_error());
  std::size_t n = blob.size() - kBlobOverhead;
  const std::uint8_t* nonce = blob.data();
  const std::uint8_t* ct = blob.data() + kBlobNonceLen;
  std::uint8_t stored_tag[kBlobTagLen];
  std::copy_n(ct + n, kBlobTagLen, stored_tag);
  std::string aad = encryption_tag_label(tag);

  // EVP decrypts while it authenticates; the plaintext is released only
  // after the final call has verified the tag, and wiped otherwise. The
  // cipher writes every byte of it, so it is not zero-filled first.
  out.resize_uninitialized(n);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && aes_256_gcm() != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const std::uint8_t*>(aad.data()),
                                              static_cast<int>(aad.size())) == 1);
  std::size_t done = 0;
  while (ok && done < n) {
    std::size_t slice = std::min<std::size_t>(n - done, 1 << 30);
    ok = EVP_DecryptUpdate(ctx.get(), out.data() + done, &len, ct + done, static_cast<int>(slice)) == 1;
    done += static_cast<std::size_t>(len);
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kBlobTagLen, stored_tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out.data() + done, &len) == 1;
  if (!ok) {
    base::secure_zero(out.data(), out.size());
    out.clear();
    return base::fail(cipher_error());
  }
  return {};
}

base::Result<base::SecretBytes> decrypt_symmetric(std::span<const std::uint8_t> blob,
                                                  std::span<const std::uint8_t> key, const EncryptionTag& tag) {
  base::SecretBytes plain;
  if (auto opened = decrypt_symmetric_into(blob, key, tag, plain); !opened)
    return std::unexpected(std::move(opened.error()));
  return plain;
}

}  // namespace kivo
