// OpenPGP packets: framing, keys, user IDs, signatures, S2K specifiers.
//
// One struct per packet body with `parse` (from the exact body bytes, every
// length checked against the input) and `write` (the body bytes). Framing
// (`read_packets`, `write_packet`) handles the old and new packet headers,
// including partial body lengths.
//
// Multi-precision integers are kept as big-endian bytes without leading zero
// octets. Key packets keep the exact bytes of their public part, which the
// fingerprint and every signature over the key are computed from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "ostrel/openpgp/types.h"

namespace ostrel::openpgp {

using base::Result;

// Packet tags.
namespace tag {
inline constexpr std::uint8_t kPkesk = 1;
inline constexpr std::uint8_t kSignature = 2;
inline constexpr std::uint8_t kSkesk = 3;
inline constexpr std::uint8_t kOnePassSignature = 4;
inline constexpr std::uint8_t kSecretKey = 5;
inline constexpr std::uint8_t kPublicKey = 6;
inline constexpr std::uint8_t kSecretSubkey = 7;
inline constexpr std::uint8_t kCompressedData = 8;
inline constexpr std::uint8_t kSymmetricallyEncryptedData = 9;
inline constexpr std::uint8_t kMarker = 10;
inline constexpr std::uint8_t kLiteralData = 11;
inline constexpr std::uint8_t kTrust = 12;
inline constexpr std::uint8_t kUserId = 13;
inline constexpr std::uint8_t kPublicSubkey = 14;
inline constexpr std::uint8_t kUserAttribute = 17;
inline constexpr std::uint8_t kSeipd = 18;
inline constexpr std::uint8_t kMdc = 19;
inline constexpr std::uint8_t kPadding = 21;
}  // namespace tag

// One packet as framed in a stream: its tag and its whole body (partial
// body chunks joined).
struct RawPacket {
  std::uint8_t tag = 0;
  Bytes body;
};

// Limits applied while framing, so that no single packet can make the reader
// allocate more than the input holds.
Result<std::vector<RawPacket>> read_packets(std::span<const std::uint8_t> data);

// One packet as framed in a buffer, its body a view into the buffer.
struct PacketView {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> body;
};
// The packets of `data` as views into it, no body copied; framed as by
// `read_packets`, with its errors. None (and no error) when a body comes in
// partial chunks, as it is then not one span of `data`.
Result<std::optional<std::vector<PacketView>>> read_packet_views(std::span<const std::uint8_t> data);
// The same over a buffer of the caller's, where a body in partial chunks is
// joined in place: each chunk is moved down over the length octets before
// it. The bytes of `data` past a joined body, up to the next packet, are
// left meaningless.
Result<std::vector<PacketView>> read_packets_in_place(std::span<std::uint8_t> data);

// The largest body one new-format length states (its five-octet form).
inline constexpr std::uint64_t kMaxPacketBodySize = 0xFFFFFFFFu;
// Appends a new-format header for a body of `body_size` bytes. A larger body
// than `kMaxPacketBodySize` fails with "Packet body of {} bytes is over the
// 4294967295-byte limit" and nothing is appended.
[[nodiscard]] Result<void> write_packet_header(Bytes& out, std::uint8_t tag, std::uint64_t body_size);
// Appends a new-format header and the body; for bodies built in memory
// (keys, signatures, session keys), which stay far below the limit.
void write_packet(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> body);

// ---- S2K ------------------------------------------------------------------

struct S2k {
  enum class Type : std::uint8_t { Simple = 0, Salted = 1, Iterated = 3, Argon2 = 4, Gnu = 101 };
  Type type = Type::Iterated;
  std::uint8_t hash = hash::kSha256;
  Bytes salt;               // 8 bytes (salted, iterated), 16 (Argon2)
  std::uint8_t count = 0;   // coded iteration count
  std::uint8_t t = 0, p = 0, m = 0;  // Argon2 passes, parallelism, log2 of memory in KiB
  std::uint8_t gnu_mode = 0;         // 1: dummy, 2: divert to card
  Bytes gnu_serial;                  // mode 2 only
  Bytes unknown;                     // an unknown type: the rest of its specifier

  bool is_gnu_dummy() const { return type == Type::Gnu && gnu_mode == 1; }
  // Bytes hashed by an iterated S2K.
  std::uint64_t decoded_count() const;
  Bytes write() const;
};

// Parses an S2K specifier at the start of `data` (`known_size`: its length
// when the packet states it); sets `consumed`.
Result<S2k> read_s2k(std::span<const std::uint8_t> data, std::optional<std::size_t> known_size, std::size_t& consumed);

// Derives `key_size` bytes from the passphrase. Fails for unknown types and
// hashes, out-of-range Argon2 parameters and memory that cannot be had.
Result<base::SecretBytes> derive_s2k_key(const S2k& s2k, std::span<const std::uint8_t> passphrase,
                                         std::size_t key_size);

// ---- keys -----------------------------------------------------------------

// The signatures over keys (self-signatures, bindings, revocations) that a
// key has been found to have made: the cryptographic check alone, kept once
// it passed; times, expiry and policy are judged at each use. Every copy of
// a key shares one record. An entry holds the whole of what the check read
// (signature, key, signed bytes), so a copy changed afterwards never meets
// a result of its original. Safe to share between threads.
class VerifiedSignatures {
 public:
  VerifiedSignatures();
  // Copying shares the record; so does moving (no moved-from key lacks one).
  VerifiedSignatures(const VerifiedSignatures&) = default;
  VerifiedSignatures& operator=(const VerifiedSignatures&) = default;

  bool contains(std::span<const std::uint8_t> check) const;
  void add(Bytes check) const;

 private:
  struct Record;
  std::shared_ptr<Record> record_;
};

// The public part of a key packet (tags 5, 6, 7, 14).
struct PublicKeyPacket {
  std::uint8_t version = 4;
  std::uint32_t created = 0;
  std::uint8_t algorithm = 0;
  std::vector<Bytes> mpis;   // RSA n e; DSA p q g y; Elgamal p g y; EC the point
  Curve curve;               // ECDSA, EdDSA legacy, ECDH
  Bytes kdf;                 // ECDH: the KDF parameters (reserved 0x01, hash, cipher)
  Bytes native;              // X25519, X448, Ed25519, Ed448: the raw key
  Bytes opaque;              // algorithms this layer does not know
  bool unknown_algorithm = false;
  Bytes raw;                 // exact public part bytes as parsed or written
  VerifiedSignatures verified;  // signatures over keys this key has made

  // Parses the public part at the start of `body`; sets `consumed`.
  static Result<PublicKeyPacket> parse(std::span<const std::uint8_t> body, std::size_t& consumed);
  // Rebuilds `raw` from the fields.
  void serialize();
  const Bytes& write() const { return raw; }

  Fingerprint fingerprint() const;
  KeyId key_id() const;
  // RSA modulus size as the policy counts it (64-bit words).
  std::size_t rsa_bits() const;
  // The public part as hashed by a signature over the key.
  void hash_prefix(Bytes& out) const;
};

// Plain secret key material, in the algorithm's field order.
struct SecretKeyMaterial {
  std::vector<base::SecretBytes> mpis;  // RSA d p q u; DSA/Elgamal x; EC the scalar
  base::SecretBytes native;             // X25519 ... Ed448
  SecretKeyMaterial clone() const;
};

// How the secret part of a key packet is protected (its S2K usage octet).
struct SecretKeyProtection {
  std::uint8_t usage = 0;     // 0 plain; 253 AEAD; 254 CFB with SHA-1; 255 malleable CFB; else legacy CFB cipher
  std::uint8_t symmetric = 0;
  std::uint8_t aead_mode = 0;
  S2k s2k;
  Bytes iv;                   // IV or AEAD nonce
  Bytes encrypted;            // the encrypted fields with their check value or tag
};

// A secret key packet (tags 5, 7).
struct SecretKeyPacket {
  PublicKeyPacket pub;
  SecretKeyProtection protection;
  std::optional<SecretKeyMaterial> material;  // set when plain or unlocked

  static Result<SecretKeyPacket> parse(std::span<const std::uint8_t> body);
  Bytes write() const;  // unlocked material is written unprotected
  bool is_plain() const { return protection.usage == 0; }
  bool is_gnu_dummy() const { return protection.usage != 0 && protection.s2k.is_gnu_dummy(); }
};

// Parses the algorithm-specific secret fields of `pub` from `data` (the whole
// input must be used).
Result<SecretKeyMaterial> parse_secret_material(const PublicKeyPacket& pub, std::span<const std::uint8_t> data);
Bytes write_secret_material(const PublicKeyPacket& pub, const SecretKeyMaterial& material);

// ---- signatures -----------------------------------------------------------

namespace subpacket {
inline constexpr std::uint8_t kCreationTime = 2;
inline constexpr std::uint8_t kExpirationTime = 3;
inline constexpr std::uint8_t kExportable = 4;
inline constexpr std::uint8_t kTrust = 5;
inline constexpr std::uint8_t kRegularExpression = 6;
inline constexpr std::uint8_t kRevocable = 7;
inline constexpr std::uint8_t kKeyExpirationTime = 9;
inline constexpr std::uint8_t kPreferredSymmetric = 11;
inline constexpr std::uint8_t kRevocationKey = 12;
inline constexpr std::uint8_t kIssuerKeyId = 16;
inline constexpr std::uint8_t kNotation = 20;
inline constexpr std::uint8_t kPreferredHash = 21;
inline constexpr std::uint8_t kPreferredCompression = 22;
inline constexpr std::uint8_t kKeyServerPreferences = 23;
inline constexpr std::uint8_t kPreferredKeyServer = 24;
inline constexpr std::uint8_t kPrimaryUserId = 25;
inline constexpr std::uint8_t kPolicyUri = 26;
inline constexpr std::uint8_t kKeyFlags = 27;
inline constexpr std::uint8_t kSignersUserId = 28;
inline constexpr std::uint8_t kReasonForRevocation = 29;
inline constexpr std::uint8_t kFeatures = 30;
inline constexpr std::uint8_t kSignatureTarget = 31;
inline constexpr std::uint8_t kEmbeddedSignature = 32;
inline constexpr std::uint8_t kIssuerFingerprint = 33;
inline constexpr std::uint8_t kIntendedRecipient = 35;
inline constexpr std::uint8_t kPreferredAeadCiphersuites = 39;
}  // namespace subpacket

struct Subpacket {
  std::uint8_t type = 0;
  bool critical = false;
  Bytes body;
};

// A notation data subpacket's content.
struct Notation {
  bool human_readable = false;
  bool critical = false;
  Bytes name;
  Bytes value;
  std::string name_text() const;  // empty when the name is not valid UTF-8
};

struct SignaturePacket {
  std::uint8_t version = 4;
  std::uint8_t type = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t hash_algorithm = 0;
  std::vector<Subpacket> hashed;
  std::vector<Subpacket> unhashed;
  Bytes hashed_raw;  // the hashed area exactly as it was read or written
  std::uint8_t left16[2] = {0, 0};
  Bytes salt;        // version 6
  std::vector<Bytes> mpis;  // RSA s; DSA/ECDSA/EdDSA legacy r s
  Bytes native;             // Ed25519, Ed448
  Bytes opaque;             // unknown algorithms
  // Version 3 signatures carry these in fixed fields.
  std::uint32_t v3_created = 0;
  KeyId v3_issuer;
  // Versions other than 3, 4 and 6 are kept as raw bytes only.
  Bytes raw;

  static Result<SignaturePacket> parse(std::span<const std::uint8_t> body);
  Bytes write() const;
  bool supported() const { return version == 4 || version == 6; }
  // Rebuilds `hashed_raw` from `hashed`.
  void encode_hashed();

  const Subpacket* find_hashed(std::uint8_t type) const;
  std::optional<std::uint32_t> creation_time() const;
  std::optional<std::uint32_t> expiration_period() const;
  std::optional<std::uint32_t> key_expiration_period() const;
  std::optional<std::uint8_t> key_flags() const;
  bool primary_user_id() const;
  std::optional<std::vector<std::uint8_t>> preferred_hash_algorithms() const;
  // Reason code of the first hashed reason-for-revocation subpacket.
  std::optional<std::uint8_t> revocation_reason() const;
  bool is_hard_revocation() const;
  // Issuer fingerprints and key IDs: hashed area first, then unhashed.
  std::vector<Fingerprint> issuer_fingerprints() const;
  std::vector<KeyId> issuer_key_ids() const;
  // Hashed notations, in order; malformed ones are skipped.
  std::vector<Notation> hashed_notations() const;
  // Embedded signatures: the hashed area first; the unhashed area only when
  // the hashed one has none.
  std::vector<SignaturePacket> embedded_signatures() const;
};

Bytes encode_subpackets(const std::vector<Subpacket>& list);
Result<std::vector<Subpacket>> parse_subpackets(std::span<const std::uint8_t> area);
Bytes encode_notation(const Notation& notation);
Result<Notation> parse_notation(const Subpacket& sp);

// ---- user IDs -------------------------------------------------------------

struct UserIdPacket {
  Bytes value;
  static Result<UserIdPacket> parse(std::span<const std::uint8_t> body) { return UserIdPacket{Bytes(body.begin(), body.end())}; }
  const Bytes& write() const { return value; }
};

// Encodes an MPI (2-byte bit count, then the bytes without leading zeros).
void write_mpi(Bytes& out, std::span<const std::uint8_t> value);
// Strips leading zero bytes.
Bytes strip_zeros(std::span<const std::uint8_t> value);

}  // namespace ostrel::openpgp
