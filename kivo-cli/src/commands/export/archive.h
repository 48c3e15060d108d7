// The offline archive: what an export writes, as one self-contained HTML file.
//
// The file is the viewer's page with the archive's envelope inline, in
//   <script type="application/json" id="kivo-archive">ENVELOPE</script>
// The envelope is a JSON object:
//   {"format":"kivo-archive","version":1,"encrypted":false,"data":DATA}
// or, for a password-protected archive,
//   {"format":"kivo-archive","version":1,"encrypted":true,
//    "kdf":{"name":"argon2id","version":19,"memory_kib":M,"iterations":T,
//           "parallelism":P,"key_length":32,"salt":"<base64, 16 bytes>"},
//    "cipher":{"name":"aes-256-gcm","nonce_length":12,"tag_length":16},
//    "ciphertext":"<base64 of nonce || ciphertext || tag>"}
// where the AES-256-GCM key is Argon2id(password as UTF-8, salt) and the
// plaintext is DATA's JSON text, with no associated data. DATA is
//   {"version":1,"exported_at":"YYYY-MM-DDTHH:MM:SSZ",
//    "vaults":[VAULT...],"shared_items":[ITEM...]}
// and every '<' in the JSON text is written as \u003c, so the envelope can
// never end its element. docs/archive-format.md describes every record; a
// later viewer reads every version up to its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/crypto/symmetric_stream.h"
#include "kivo/item/item_model.h"

namespace kivo::cli {

inline constexpr int kArchiveFormatVersion = 1;

struct ArchiveFolder {
  std::string id;
  std::optional<std::string> parent_id;  // absent: at the vault's root
  std::string name;
};

struct ArchiveAttachment {
  std::string id;
  std::string name;
  std::string mime_type;
  base::SecretBytes data;  // the decrypted file
};

struct ArchiveItem {
  Item item;
  std::vector<ArchiveAttachment> attachments;  // only when they are exported
};

struct ArchiveVault {
  std::string share_id;
  std::string vault_id;
  std::string name;
  std::string description;
  std::vector<ArchiveFolder> folders;
  std::vector<ArchiveItem> items;
};

struct ArchiveData {
  std::int64_t exported_at = 0;  // Unix seconds
  std::vector<ArchiveVault> vaults;
  std::vector<ArchiveItem> shared_items;  // items and folders shared with the user alone
};

// The Argon2id cost of a password-protected archive.
struct ArchiveKdfParams {
  std::uint32_t memory_kib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t parallelism = 4;
};
inline constexpr ArchiveKdfParams kArchiveKdfParams{};
inline constexpr std::size_t kArchiveSaltLen = 16;
inline constexpr std::size_t kArchiveKeyLen = 32;

// DATA's JSON text (compact, '<' escaped).
base::SecretString archive_data_json(const ArchiveData& data);

// The envelope of an archive without a password.
base::SecretString plain_archive_envelope(const base::SecretString& data_json);

// The envelope of a password-protected archive, with a fresh random salt
// and nonce. Errors: "Error deriving archive key" over Argon2's message;
// "Error encrypting archive".
base::Result<std::string> encrypted_archive_envelope(const base::SecretString& data_json,
                                                     const base::SecretString& password,
                                                     const ArchiveKdfParams& params = kArchiveKdfParams);

// Argon2id of the password (version 19, a 32-byte key).
base::Result<base::SecretBytes> derive_archive_key(const base::SecretString& password,
                                                   std::span<const std::uint8_t> salt,
                                                   const ArchiveKdfParams& params);

// The viewer's page with the envelope in its place.
base::SecretString archive_html(std::string_view envelope);

// About how many bytes an `ArchiveStream` gives its sink at a time.
inline constexpr std::size_t kArchiveStreamPiece = std::size_t{1} << 20;

// Writes an archive's HTML in order, a piece at a time, to `sink`: the
// viewer's page up to the envelope, the envelope's head, DATA as its vaults
// and items are given, then the envelope's end and the rest of the page.
// The text is, byte for byte, what `archive_html` makes of the envelope of
// `archive_data_json` over the same data; a password-protected archive
// seals DATA as it goes, as one message of `encrypted_archive_envelope`'s
// form (with a fresh salt and nonce of its own). At most about
// `kArchiveStreamPiece` bytes and one slice of a file's text are held at
// once. Calls, in order: for each vault `vault`, its `item`s, `end_vault`;
// then `shared_items` and their `item`s; then `finish`. The sink's errors
// come back unchanged; sealing fails with "Error encrypting archive".
class ArchiveStream {
 public:
  using Sink = std::function<base::Result<void>(std::span<const std::uint8_t>)>;

  // Errors (password-protected archives): "Error deriving archive key" over
  // Argon2's message, "Error encrypting archive"; or the sink's.
  static base::Result<std::unique_ptr<ArchiveStream>> start(Sink sink, std::int64_t exported_at,
                                                            const base::SecretString* password,
                                                            const ArchiveKdfParams& params = kArchiveKdfParams);
  ~ArchiveStream();

  // The vault's fields and folders; its `items` are not read.
  base::Result<void> vault(const ArchiveVault& vault);
  base::Result<void> item(const ArchiveItem& item);
  base::Result<void> end_vault();
  base::Result<void> shared_items();
  base::Result<void> finish();

  // Bytes given to the sink so far.
  std::uint64_t size() const { return size_; }

 private:
  explicit ArchiveStream(Sink sink);
  void put(std::string_view piece);  // DATA's text
  void emit(std::string_view text);  // the archive's text outside DATA
  void emit_base64(std::span<const std::uint8_t> bytes);
  base::Result<void> flush(bool force);

  Sink sink_;
  base::SecretString data_;  // DATA not yet sealed (a plain archive's goes to out_)
  base::SecretString out_;   // the archive's text not yet sent
  std::optional<SymmetricSealer> sealer_;
  std::vector<std::uint8_t> carry_;  // sealed bytes not yet in base64 (fewer than 3)
  base::json::Writer record_;        // each item's record in turn, wiped after it
  std::uint64_t size_ = 0;
  std::size_t vaults_ = 0;
  std::size_t items_ = 0;
};

}  // namespace kivo::cli
