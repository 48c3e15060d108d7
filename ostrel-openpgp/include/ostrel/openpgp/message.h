// Encrypted messages: opening them (session-key search over the key packets,
// the encrypted data, one compression layer, literal data and the signatures
// inside) and writing them (negotiated algorithms, key packets for keys and
// passphrases, optional inline or detached signatures).
//
// Packets read: PKESK versions 3 and 6 (RSA, ECDH on Curve25519 and the NIST
// curves, X25519, X448), SKESK versions 4 and 6, SEIPD version 1 (CFB with
// the SHA-1 modification detection code) and version 2 (chunked GCM, OCB or
// EAX), compressed data (ZIP, ZLIB, BZip2), literal data, one-pass and
// prefixed signatures. The unprotected symmetrically encrypted packet (tag 9)
// is refused: it has no integrity check. Nothing decrypted is released when
// an integrity check fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/secret.h"
#include "ostrel/openpgp/armor.h"
#include "ostrel/openpgp/error.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/profile.h"
#include "ostrel/openpgp/sign.h"
#include "ostrel/openpgp/verify.h"

namespace ostrel::openpgp {

// A session key: its form decides which encrypted data it opens.
struct SessionKey {
  enum class Version { V3, V5, V6 };  // V3 covers versions 3 and 4
  Version version = Version::V3;
  std::uint8_t symmetric = sym::kAes256;  // V3 only
  base::SecretBytes key;
  SessionKey clone() const { return {version, symmetric, key.clone()}; }
};

struct DetachedSignatureInput {
  enum class Kind { Plain, Encrypted };
  Kind kind = Kind::Plain;
  Bytes data;
  DataEncoding encoding = DataEncoding::Auto;
};

// The plaintext read out of a message is bounded by this many bytes unless
// a decryptor sets its own bound; the encrypted data gets the same bound.
inline constexpr std::size_t kDefaultOpenLimit = 1073741824;

struct Decryptor {
  explicit Decryptor(ProfileRef p);
  Decryptor copy() const;

  CheckTime date;
  std::optional<std::size_t> read_limit;
  std::optional<VerificationContext> verification_context;
  std::vector<const PublicKey*> verification_keys;
  ProfileRef profile;
  bool sanitize_text = false;
  std::vector<const PrivateKey*> decryption_keys;
  std::vector<base::SecretBytes> passphrases;
  std::optional<SessionKey> session_key;
  std::optional<DetachedSignatureInput> detached_signature;
  bool accept_forwarding_keys = false;
};

struct VerifiedData {
  base::SecretBytes plaintext;
  VerificationResult verification;
};

Expected<VerifiedData, OpenPgpError> decrypt(Decryptor& decryptor, std::span<const std::uint8_t> data,
                                             DataEncoding encoding);

// The candidates of one private key for a wanted recipient: matching
// sub-keys in key order, then the primary key. No check time applies.
Expected<std::vector<const KeyPart*>, KeyValidationError> select_decryption_keys(const PrivateKey& key,
                                                                                const KeyIdentifier& wanted,
                                                                                bool accept_forwarding_keys,
                                                                                const Profile& profile);

// ---- encryption ---------------------------------------------------------

enum class DetachedSignatureMode { None, Plain, Encrypted };

struct Encryptor {
  explicit Encryptor(ProfileRef p);
  Signer signer;  // the signing part: its keys, time and context
  std::vector<const Certificate*> recipients;
  std::vector<base::SecretBytes> passphrases;
  std::optional<SessionKey> session_key;
  std::uint8_t symmetric_algorithm;
  std::uint8_t compression_algorithm;
  std::optional<AeadCiphersuite> aead_ciphersuite;
  std::uint8_t aead_chunk_size;
  DetachedSignatureMode detached_mode = DetachedSignatureMode::None;
};

struct EncryptedMessage {
  Bytes message;
  std::optional<Bytes> detached_signature;
};

struct NegotiatedAlgorithms {
  std::vector<std::uint8_t> hash_algorithms;
  std::uint8_t symmetric = sym::kAes128;
  std::uint8_t compression = compression::kUncompressed;
  std::optional<AeadCiphersuite> aead;
};

// The profile's preference lists cut down to what every recipient sub-key's
// self-signature also prefers.
NegotiatedAlgorithms negotiate_algorithms(const Encryptor& encryptor, const std::vector<SelectedKey>& recipients);

Expected<EncryptedMessage, OpenPgpError> encrypt_message(Encryptor& encryptor, std::span<const std::uint8_t> data);
Expected<Bytes, OpenPgpError> write_encrypted_message(Encryptor& encryptor, std::span<const std::uint8_t> data,
                                                      bool armored);

// An S2K specifier with a fresh salt.
Result<S2k> new_s2k(const S2kSetting& setting);

}  // namespace ostrel::openpgp
