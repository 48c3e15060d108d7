#include "ostrel/openpgp/types.h"

#include "base/encoding.h"

namespace ostrel::openpgp {

std::string public_key_algorithm_name(std::uint8_t a) {
  switch (a) {
    case pk::kRsaEncryptSign: return "RSA";
    case pk::kRsaEncrypt: return "RSA (encrypt only)";
    case pk::kRsaSign: return "RSA (sign only)";
    case pk::kElgamalEncrypt: return "ElGamal (encrypt only)";
    case pk::kDsa: return "DSA";
    case pk::kEcdh: return "ECDH";
    case pk::kEcdsa: return "ECDSA";
    case pk::kElgamalEncryptSign: return "ElGamal (encrypt or sign)";
    case pk::kDiffieHellman: return "Diffie-Hellman";
    case pk::kEdDsaLegacy: return "EdDSA";
    case pk::kX25519: return "X25519";
    case pk::kX448: return "X448";
    case pk::kEd25519: return "Ed25519";
    case pk::kEd448: return "Ed448";
    default: return "Unknown public key algorithm " + std::to_string(a);
  }
}

std::string hash_algorithm_name(std::uint8_t h) {
  switch (h) {
    case hash::kMd5: return "MD5";
    case hash::kSha1: return "SHA1";
    case hash::kRipeMd160: return "RIPEMD160";
    case hash::kSha256: return "SHA256";
    case hash::kSha384: return "SHA384";
    case hash::kSha512: return "SHA512";
    case hash::kSha224: return "SHA224";
    case hash::kSha3_256: return "SHA3-256";
    case hash::kSha3_512: return "SHA3-512";
    default: return "Unknown hash algorithm " + std::to_string(h);
  }
}

std::string symmetric_algorithm_name(std::uint8_t s) {
  switch (s) {
    case sym::kPlaintext: return "Plaintext";
    case sym::kIdea: return "IDEA";
    case sym::kTripleDes: return "TripleDES";
    case sym::kCast5: return "CAST5";
    case sym::kBlowfish: return "Blowfish";
    case sym::kAes128: return "AES128";
    case sym::kAes192: return "AES192";
    case sym::kAes256: return "AES256";
    case sym::kTwofish: return "Twofish";
    case sym::kCamellia128: return "Camellia128";
    case sym::kCamellia192: return "Camellia192";
    case sym::kCamellia256: return "Camellia256";
    default: return "Unknown symmetric algorithm " + std::to_string(s);
  }
}

std::string signature_type_name(std::uint8_t t) {
  switch (t) {
    case sigtype::kBinary: return "Binary";
    case sigtype::kText: return "Text";
    case sigtype::kStandalone: return "Standalone";
    case sigtype::kGenericCertification: return "GenericCertification";
    case sigtype::kPersonaCertification: return "PersonaCertification";
    case sigtype::kCasualCertification: return "CasualCertification";
    case sigtype::kPositiveCertification: return "PositiveCertification";
    case sigtype::kSubkeyBinding: return "SubkeyBinding";
    case sigtype::kPrimaryKeyBinding: return "PrimaryKeyBinding";
    case sigtype::kDirectKey: return "DirectKey";
    case sigtype::kKeyRevocation: return "KeyRevocation";
    case sigtype::kSubkeyRevocation: return "SubkeyRevocation";
    case sigtype::kCertificationRevocation: return "CertificationRevocation";
    case sigtype::kTimestamp: return "Timestamp";
    case sigtype::kThirdPartyConfirmation: return "Confirmation";
    default: return "Unknown signature type " + std::to_string(t);
  }
}

std::string key_flags_text(std::uint8_t f) {
  static const std::pair<std::uint8_t, const char*> kNames[] = {
      {keyflag::kCertify, "C"}, {keyflag::kSign, "S"}, {keyflag::kEncryptCommunications, "EtEc"},
      {keyflag::kEncryptStorage, "EtEr"}, {0x10, "D"}, {0x20, "A"}, {keyflag::kForwardedCommunication, "F"},
      {0x80, "G"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(f & bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out.empty() ? "none" : out;
}

std::string KeyId::to_string() const { return base::hex_encode(bytes); }

KeyId KeyId::from(std::span<const std::uint8_t> eight) {
  KeyId id;
  for (std::size_t i = 0; i < 8 && i < eight.size(); ++i) id.bytes[i] = eight[i];
  return id;
}

std::string Fingerprint::to_string() const { return base::hex_encode(bytes); }

KeyId Fingerprint::key_id() const {
  if (bytes.size() < 8) return KeyId::from(bytes);
  if (version >= 5) return KeyId::from(std::span(bytes).first(8));
  return KeyId::from(std::span(bytes).last(8));
}

std::string Curve::name() const {
  if (*this == p256()) return "P256";
  if (*this == p384()) return "P384";
  if (*this == p521()) return "P521";
  if (*this == brainpool_p256()) return "BrainpoolP256r1";
  if (*this == brainpool_p384()) return "BrainpoolP384r1";
  if (*this == brainpool_p512()) return "BrainpoolP512r1";
  if (*this == secp256k1()) return "Secp256k1";
  if (*this == ed25519_legacy()) return "Ed25519Legacy";
  if (*this == curve25519_legacy()) return "Curve25519Legacy";
  // Dotted form of an unknown OID.
  std::string out;
  if (oid.empty()) return "Unknown curve";
  out = std::to_string(oid[0] / 40) + "." + std::to_string(oid[0] % 40);
  std::uint64_t v = 0;
  for (std::size_t i = 1; i < oid.size(); ++i) {
    v = (v << 7) | (oid[i] & 0x7F);
    if (!(oid[i] & 0x80)) {
      out.append(".").append(std::to_string(v));
      v = 0;
    }
  }
  return out;
}

Curve Curve::p256() { return {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}}; }
Curve Curve::p384() { return {{0x2B, 0x81, 0x04, 0x00, 0x22}}; }
Curve Curve::p521() { return {{0x2B, 0x81, 0x04, 0x00, 0x23}}; }
Curve Curve::brainpool_p256() { return {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}}; }
Curve Curve::brainpool_p384() { return {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}}; }
Curve Curve::brainpool_p512() { return {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}}; }
Curve Curve::secp256k1() { return {{0x2B, 0x81, 0x04, 0x00, 0x0A}}; }
Curve Curve::ed25519_legacy() { return {{0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01}}; }
Curve Curve::curve25519_legacy() { return {{0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01}}; }

std::size_t signature_salt_length(std::uint8_t h) {
  switch (h) {
    case hash::kSha384: return 24;
    case hash::kSha512: return 32;
    case hash::kSha224: return 16;
    case hash::kSha3_256: return 16;
    case hash::kSha3_512: return 32;
    default: return 16;
  }
}

}  // namespace ostrel::openpgp
