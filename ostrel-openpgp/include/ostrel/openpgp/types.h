// Basic OpenPGP values: algorithm identifiers, key IDs, fingerprints, curves.
//
// Identifiers are the wire values of RFC 9580; the name functions give the
// texts that appear inside error messages.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ostrel::openpgp {

using Bytes = std::vector<std::uint8_t>;

// Public-key algorithm identifiers.
namespace pk {
inline constexpr std::uint8_t kRsaEncryptSign = 1;
inline constexpr std::uint8_t kRsaEncrypt = 2;
inline constexpr std::uint8_t kRsaSign = 3;
inline constexpr std::uint8_t kElgamalEncrypt = 16;
inline constexpr std::uint8_t kDsa = 17;
inline constexpr std::uint8_t kEcdh = 18;
inline constexpr std::uint8_t kEcdsa = 19;
inline constexpr std::uint8_t kElgamalEncryptSign = 20;
inline constexpr std::uint8_t kDiffieHellman = 21;
inline constexpr std::uint8_t kEdDsaLegacy = 22;
inline constexpr std::uint8_t kX25519 = 25;
inline constexpr std::uint8_t kX448 = 26;
inline constexpr std::uint8_t kEd25519 = 27;
inline constexpr std::uint8_t kEd448 = 28;
}  // namespace pk

// Hash algorithm identifiers.
namespace hash {
inline constexpr std::uint8_t kMd5 = 1;
inline constexpr std::uint8_t kSha1 = 2;
inline constexpr std::uint8_t kRipeMd160 = 3;
inline constexpr std::uint8_t kSha256 = 8;
inline constexpr std::uint8_t kSha384 = 9;
inline constexpr std::uint8_t kSha512 = 10;
inline constexpr std::uint8_t kSha224 = 11;
inline constexpr std::uint8_t kSha3_256 = 12;
inline constexpr std::uint8_t kSha3_512 = 14;
}  // namespace hash

// Symmetric algorithm identifiers.
namespace sym {
inline constexpr std::uint8_t kPlaintext = 0;
inline constexpr std::uint8_t kIdea = 1;
inline constexpr std::uint8_t kTripleDes = 2;
inline constexpr std::uint8_t kCast5 = 3;
inline constexpr std::uint8_t kBlowfish = 4;
inline constexpr std::uint8_t kAes128 = 7;
inline constexpr std::uint8_t kAes192 = 8;
inline constexpr std::uint8_t kAes256 = 9;
inline constexpr std::uint8_t kTwofish = 10;
inline constexpr std::uint8_t kCamellia128 = 11;
inline constexpr std::uint8_t kCamellia192 = 12;
inline constexpr std::uint8_t kCamellia256 = 13;
}  // namespace sym

// AEAD mode identifiers.
namespace aead {
inline constexpr std::uint8_t kEax = 1;
inline constexpr std::uint8_t kOcb = 2;
inline constexpr std::uint8_t kGcm = 3;
}  // namespace aead

// Compression algorithm identifiers.
namespace compression {
inline constexpr std::uint8_t kUncompressed = 0;
inline constexpr std::uint8_t kZip = 1;
inline constexpr std::uint8_t kZlib = 2;
inline constexpr std::uint8_t kBzip2 = 3;
}  // namespace compression

// Signature types.
namespace sigtype {
inline constexpr std::uint8_t kBinary = 0x00;
inline constexpr std::uint8_t kText = 0x01;
inline constexpr std::uint8_t kStandalone = 0x02;
inline constexpr std::uint8_t kGenericCertification = 0x10;
inline constexpr std::uint8_t kPersonaCertification = 0x11;
inline constexpr std::uint8_t kCasualCertification = 0x12;
inline constexpr std::uint8_t kPositiveCertification = 0x13;
inline constexpr std::uint8_t kSubkeyBinding = 0x18;
inline constexpr std::uint8_t kPrimaryKeyBinding = 0x19;
inline constexpr std::uint8_t kDirectKey = 0x1F;
inline constexpr std::uint8_t kKeyRevocation = 0x20;
inline constexpr std::uint8_t kSubkeyRevocation = 0x28;
inline constexpr std::uint8_t kCertificationRevocation = 0x30;
inline constexpr std::uint8_t kTimestamp = 0x40;
inline constexpr std::uint8_t kThirdPartyConfirmation = 0x50;
}  // namespace sigtype

// Key-flags octet values.
namespace keyflag {
inline constexpr std::uint8_t kCertify = 0x01;
inline constexpr std::uint8_t kSign = 0x02;
inline constexpr std::uint8_t kEncryptCommunications = 0x04;
inline constexpr std::uint8_t kEncryptStorage = 0x08;
inline constexpr std::uint8_t kForwardedCommunication = 0x40;
}  // namespace keyflag

std::string public_key_algorithm_name(std::uint8_t algorithm);
std::string hash_algorithm_name(std::uint8_t algorithm);
std::string symmetric_algorithm_name(std::uint8_t algorithm);
std::string signature_type_name(std::uint8_t type);
std::string key_flags_text(std::uint8_t flags);

// An 8-byte key ID, shown as 16 lower-case hexadecimal digits.
struct KeyId {
  std::array<std::uint8_t, 8> bytes{};
  std::string to_string() const;
  bool operator==(const KeyId&) const = default;
  static KeyId from(std::span<const std::uint8_t> eight);
};

// A key fingerprint with the version of the key it belongs to.
struct Fingerprint {
  std::uint8_t version = 0;
  Bytes bytes;
  std::string to_string() const;
  // Equal when of the same version with equal bytes.
  bool operator==(const Fingerprint&) const = default;
  // The key ID the standard derives from this fingerprint: the last 8 bytes
  // for version 4 and below, the first 8 bytes for version 5 and 6.
  KeyId key_id() const;
};

// An elliptic curve, named by its OID (the DER body, without tag and length).
struct Curve {
  Bytes oid;
  bool operator==(const Curve&) const = default;
  // "P256", "Ed25519Legacy" ...; unknown curves show their dotted OID.
  std::string name() const;

  static Curve p256();
  static Curve p384();
  static Curve p521();
  static Curve brainpool_p256();
  static Curve brainpool_p384();
  static Curve brainpool_p512();
  static Curve secp256k1();
  static Curve ed25519_legacy();
  static Curve curve25519_legacy();
};

// Salt length of a version 6 signature, and of the salt notation, per hash.
std::size_t signature_salt_length(std::uint8_t hash_algorithm);

}  // namespace ostrel::openpgp
