// Session-key packets and encrypted data packets: parsing, the public-key
// and passphrase cryptography of session keys, and the two integrity
// protected encrypted data forms.
#pragma once

#include <optional>
#include <span>

#include "base/result.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/message.h"
#include "ostrel/openpgp/packet.h"

namespace ostrel::openpgp {

struct PkeskPacket {
  std::uint8_t version = 3;
  KeyId key_id;                           // version 3
  std::optional<Fingerprint> fingerprint;  // version 6; none when anonymous
  std::uint8_t algorithm = 0;
  Bytes fields;  // the algorithm-specific fields

  static Result<PkeskPacket> parse(std::span<const std::uint8_t> body);
  Bytes write() const;
};

struct SkeskPacket {
  std::uint8_t version = 4;
  std::uint8_t symmetric = sym::kAes256;
  std::uint8_t aead_mode = 0;  // version 6
  S2k s2k;
  Bytes iv;             // version 6
  Bytes encrypted_key;  // may be empty in version 4

  static Result<SkeskPacket> parse(std::span<const std::uint8_t> body);
  Bytes write() const;
};

// The session key a PKESK holds for `part` (which has plain secret material).
Result<SessionKey> decrypt_pkesk(const PkeskPacket& pkesk, const KeyPart& part);
// A PKESK of `version` (3 or 6) for `recipient` carrying `key`.
Result<PkeskPacket> encrypt_pkesk(std::uint8_t version, const KeyPart& recipient, const SessionKey& key);

Result<SessionKey> decrypt_skesk(const SkeskPacket& skesk, std::span<const std::uint8_t> passphrase);
// A SKESK (version 4 with a V3 key, version 6 with a V6 key and `aead`).
Result<SkeskPacket> encrypt_skesk(const SessionKey& key, std::optional<AeadCiphersuite> aead,
                                  std::span<const std::uint8_t> passphrase, const S2k& s2k);

// Opens a SEIPD packet body; `limit` bounds the decrypted size. The data is
// decrypted straight into the buffer returned.
Result<base::SecretBytes> open_seipd(std::span<const std::uint8_t> body, const SessionKey& key, std::size_t limit);

// The plaintext of a message being written: pieces that follow one another
// (framing, the caller's data, signatures), never joined into one copy.
using Pieces = std::span<const std::span<const std::uint8_t>>;

// The size of the SEIPD body that the pieces seal into, of version 1 or 2.
std::size_t seipd_v1_size(std::uint8_t symmetric, std::size_t plain_size);
std::size_t seipd_v2_size(std::uint8_t chunk_octet, std::size_t plain_size);
// Seals the pieces into `out`, which has the size above.
Result<void> seal_seipd_v1_into(std::span<std::uint8_t> out, std::uint8_t symmetric, std::span<const std::uint8_t> key,
                                Pieces plain);
Result<void> seal_seipd_v2_into(std::span<std::uint8_t> out, const AeadCiphersuite& suite, std::uint8_t chunk_octet,
                                std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, Pieces plain);
// A SEIPD version 1 body.
Result<Bytes> seal_seipd_v1(std::uint8_t symmetric, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> plain);

// Decompresses a compressed data packet body; more than `limit` output
// bytes fail while inflating.
Result<base::SecretBytes> decompress(std::span<const std::uint8_t> body, std::size_t limit);
// A compressed data packet body holding the pieces.
Result<base::SecretBytes> compress(std::uint8_t algorithm, Pieces data);

}  // namespace ostrel::openpgp
