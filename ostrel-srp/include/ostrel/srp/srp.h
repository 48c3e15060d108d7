// The client side of the service's SRP-6a variant over a 2048-bit group.
//
// Every big number travels as exactly 256 bytes, least significant byte
// first. The generator is 2; the modulus comes from the service (its
// signature is checked by the caller). Hashes are `expand_hash`: four
// SHA-512 digests of the input followed by the bytes 0, 1, 2 and 3.
//
// Failures carry an `SrpError` (or `KeyHashError`) payload: callers ask
// `error.find<SrpError>()` for the kind.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"
#include "base/secret.h"

namespace ostrel::srp {

inline constexpr std::size_t kSrpLen = 256;
using SrpBytes = std::array<std::uint8_t, kSrpLen>;

enum class ModulusVerificationErrorKind { KeyImport, CleartextParse, SignatureVerification };

struct ModulusVerificationError {
  ModulusVerificationErrorKind kind;
  std::string detail;  // the underlying error's text
  std::string message() const;
};

enum class SrpErrorKind {
  ModulusVerify,
  Base64Decode,
  BcryptError,
  MissingUsername,
  PassordHashFailed,
  InvalidModulus,
  InvalidMultiplier,
  InvalidScramblingParameter,
  InvalidSalt,
  InvalidVerifier,
  InvalidGenerator,
  InvalidServerEphemeral,
  InvalidClientEphemeral,
  InvalidClientProof,
  InvalidServerState,
  CannotFindClientSecret,
  UnsupportedVersion,
  FailedToGenerateClientSecret,
};

struct SrpError {
  SrpErrorKind kind;
  std::string detail;  // the text some kinds carry (or the version)
  std::optional<ModulusVerificationError> modulus;
  std::string message() const;
};

// A failed SRP step as an Error whose message is the display text.
base::Error srp_error(SrpErrorKind kind, std::string detail = {});
base::Error srp_modulus_error(ModulusVerificationError cause);

enum class KeyHashErrorKind { InvalidSalt, BcryptError };
struct KeyHashError {
  KeyHashErrorKind kind;
  std::string detail;
  std::string message() const;
};

struct SrpProofs {
  SrpBytes client_ephemeral;       // A
  SrpBytes client_proof;           // M1
  SrpBytes expected_server_proof;  // M2

  std::string client_ephemeral_base64() const;
  std::string client_proof_base64() const;
  std::string expected_server_proof_base64() const;
};

// The modulus and the modulus minus one, both in byte form.
struct CheckedModulus {
  SrpBytes n;
  SrpBytes n_minus_one;
};

// SHA-512(data || 0) || SHA-512(data || 1) || SHA-512(data || 2) || SHA-512(data || 3).
SrpBytes expand_hash(std::span<const std::uint8_t> data);

// Checks that the modulus is an odd safe prime with N mod 8 = 3.
base::Result<CheckedModulus> check_srp_modulus(std::span<const std::uint8_t> modulus);

// The private value x for `password` under the given protocol version.
base::Result<base::SecretBytes> hash_srp_password(std::uint8_t version, std::optional<std::string_view> username,
                                                  std::string_view password, std::span<const std::uint8_t> salt,
                                                  std::span<const std::uint8_t> modulus);

// Draws a fresh client secret and computes A, M1 and the expected M2.
base::Result<SrpProofs> generate_srp_proofs(std::uint8_t version, std::optional<std::string_view> username,
                                            std::string_view password, std::span<const std::uint8_t> modulus,
                                            std::span<const std::uint8_t> salt,
                                            std::span<const std::uint8_t> server_ephemeral);

// bcrypt of the password with cost 10 and the 16-byte salt, as the
// 60-character "$2y$10$..." text.
base::Result<base::SecretString> hash_key_password(std::string_view password, std::span<const std::uint8_t> salt);

// The bcrypt flavour of base64 ("./A-Za-z0-9", no padding).
std::string bcrypt_base64_encode(std::span<const std::uint8_t> bytes);
base::Result<base::Bytes> bcrypt_base64_decode(std::string_view text);

// The six ASCII bytes the service appends to a 10-byte SRP salt.
std::string_view srp_salt_suffix();

}  // namespace ostrel::srp
