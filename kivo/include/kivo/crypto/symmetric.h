// The symmetric blob: everything sealed under a 32-byte key.
//
// Layout: 12-byte random nonce || AES-256-GCM ciphertext || 16-byte tag, so a
// blob is always 28 bytes longer than its plaintext. The label of the
// `EncryptionTag` is the associated data: a blob sealed for one purpose does
// not open as another. Every failure is the same opaque error ("Error"), so
// callers learn nothing about why; they add their own context.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"

namespace kivo {

enum class EncryptionTagKind : std::uint8_t {
  VaultContent,
  ItemKey,
  ItemContent,
  LinkKey,
  FileKey,
  FileData,
  FileMetadata,
  FileDataV2,
  FolderKey,
  FolderContent,
  ShareKey,
  PersonalAccessTokenKey,
  Payload,
  None,
};

struct EncryptionTag {
  EncryptionTagKind kind;
  // For FileDataV2 only: the chunk's index and the file's chunk count.
  std::uint64_t chunk_index = 0;
  std::uint64_t total_chunks = 0;

  constexpr EncryptionTag(EncryptionTagKind k) : kind(k) {}  // NOLINT: a kind is a tag
  static constexpr EncryptionTag file_data_v2(std::uint64_t index, std::uint64_t total) {
    EncryptionTag t(EncryptionTagKind::FileDataV2);
    t.chunk_index = index;
    t.total_chunks = total;
    return t;
  }
};

// The associated data of a tag.
std::string encryption_tag_label(const EncryptionTag& tag);

inline constexpr std::size_t kSymmetricKeyLen = 32;
inline constexpr std::size_t kBlobNonceLen = 12;
inline constexpr std::size_t kBlobTagLen = 16;
inline constexpr std::size_t kBlobOverhead = kBlobNonceLen + kBlobTagLen;

// The opaque cipher error's tag.
struct CipherError {};

base::Result<base::Bytes> encrypt_symmetric(std::span<const std::uint8_t> plaintext,
                                            std::span<const std::uint8_t> key, const EncryptionTag& tag);
base::Result<base::SecretBytes> decrypt_symmetric(std::span<const std::uint8_t> blob,
                                                  std::span<const std::uint8_t> key, const EncryptionTag& tag);
// The same into `out`, whose allocation is reused when it is large enough;
// on failure `out` is wiped and left empty.
base::Result<void> decrypt_symmetric_into(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> key,
                                          const EncryptionTag& tag, base::SecretBytes& out);

}  // namespace kivo
