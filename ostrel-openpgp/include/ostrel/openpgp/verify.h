// Checking signatures: which keys may have made a signature, the checks each
// signature must pass, the comparison of the context notation with the
// caller's verification context, and the one result of several signatures.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/openpgp/armor.h"
#include "ostrel/openpgp/error.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/profile.h"

namespace ostrel::openpgp {

struct VerificationContext {
  std::string value;
  bool is_required = false;
  std::optional<std::uint64_t> required_after;
  // "VerificationContext: <value>[ [REQUIRED][ (required after: <t>)]]"
  std::string display() const;
};

struct Verifier {
  explicit Verifier(ProfileRef p) : date(local_time_now()), profile(std::move(p)) {}
  CheckTime date;
  std::vector<const PublicKey*> verification_keys;
  std::optional<VerificationContext> verification_context;
  ProfileRef profile;
};

// The data a signature is checked over: bytes, or a digest computed by the
// caller for this signature (signatures inside a message).
struct SignedData {
  std::span<const std::uint8_t> bytes;
  std::optional<Bytes> digest;
};

// The outcome of one signature.
struct SignatureOutcome {
  enum class Kind { Success, Invalid, NoMatchingKey, Context };
  Kind kind = Kind::Success;
  const KeyPart* key = nullptr;  // the key that verified it
  std::optional<SignatureValidityError> validity;
  std::vector<KeyValidationError> key_errors;
  std::optional<SignatureContextError> context;
};

struct VerificationResult {
  enum class Kind { Success, NotSigned, NoVerifier, Failed, BadContext, RuntimeError };
  Kind kind = Kind::NotSigned;
  std::string message;  // the failure's message text
  std::optional<VerificationInformation> information;
  std::vector<SignaturePacket> other_signatures;  // success: every signature but the chosen one
  bool ok() const { return kind == Kind::Success; }
  // The failure as the provider reports it (only for a failed result).
  VerificationError to_verification_error() const;
};

Expected<void, SignatureContextError> check_signature_context(const VerificationContext& context,
                                                              const SignaturePacket& sig);
// A signature check's failure: a validity failure or a context failure.
using MessageSignatureError = std::variant<SignatureValidityError, SignatureContextError>;
Expected<void, MessageSignatureError> check_message_signature(CheckTime date, const SignaturePacket& sig,
                                                               const KeyPart& key,
                                                               const std::optional<VerificationContext>& context,
                                                               const Profile& profile);
SignatureOutcome verify_signature(CheckTime date, const SignaturePacket& sig, const std::vector<const PublicKey*>& keys,
                                  const SignedData& data, const std::optional<VerificationContext>& context,
                                  const Profile& profile);
// Verifies the signatures in order and builds the one result. Only the first
// `max_verified` are looked at (the signatures inside a message are bounded
// by the profile); the others are listed in the result but never checked.
VerificationResult verify_signatures(const std::vector<SignaturePacket>& sigs, const Verifier& verifier,
                                     const std::vector<SignedData>& data,
                                     std::size_t max_verified = std::numeric_limits<std::size_t>::max());

VerificationResult read_detached_signatures(std::span<const std::uint8_t> signatures, DataEncoding encoding,
                                            const Verifier& verifier, std::span<const std::uint8_t> plaintext);
VerificationResult verify_detached(const Verifier& verifier, std::span<const std::uint8_t> data,
                                   std::span<const std::uint8_t> signatures, DataEncoding encoding);

struct CleartextVerification {
  std::string text;
  VerificationResult result;
};
Expected<CleartextVerification, MessageVerificationError> verify_cleartext(const Verifier& verifier,
                                                                           std::string_view message);

// The text with every line ending turned into LF; it must be UTF-8.
Expected<std::string, MessageProcessingError> sanitize_plaintext(std::span<const std::uint8_t> text);

}  // namespace ostrel::openpgp
