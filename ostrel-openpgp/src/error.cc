/*
 * Renders the library's error values in three forms: text() gives a sentence for people, debug() a
 * nested Name(arguments) form, and to_error() a base::Error tagged with the value. Each type with
 * several variants has a `kind` that decides which of its other fields mean anything, so a field
 * is read only under the kinds that fill it. Calls run inward: an outer error asks the nested one
 * for its text and adds its own words around it. OpenPgpError sits on top, finds the concrete type
 * through visit_inner and puts the library identifier in front. Whether a nested error also
 * becomes a cause is decided by to_error() alone, through leaf, wrap or transparent.
 */
#include "ostrel/openpgp/error.h"

#include <fmt/format.h>

#include "ostrel/openpgp/packet.h"

namespace ostrel::openpgp {

namespace {

using base::Error;

// Uses fmt's debug format, which adds the quotes and escapes special characters: a"b comes out as
// "a\"b". The debug() forms use it for strings that may hold arbitrary input, so that their ends
// stay visible.
std::string q(std::string_view s) { return fmt::format("{:?}", s); }

// An error tagged with `self`, without cause.
template <class T>
Error leaf(const T& self) {
  // Any nested detail survives only as part of the text; nothing can be walked to from here.
  return Error::of(self, self.text());
}
// An error tagged with `self` whose cause is `inner`.
template <class T>
Error wrap(const T& self, Error inner) {
  // `inner` is taken by value and moved, so the chain already built below it is carried over and
  // `self` becomes the new outermost entry.
  return std::move(inner).context_of(self, self.text());
}
// A transparent variant: the text is the inner text, the cause the inner's cause.
template <class T>
Error transparent(const T& self, const Error& inner) {
  // The inner error itself is skipped because its text equals that of `self`; keeping it would
  // show the same line twice in the chain. Its cause is copied, as `inner` is const. Without a
  // cause the result is the same as leaf.
  if (const Error* c = inner.cause()) return Error(*c).context_of(self, self.text());
  return Error::of(self, self.text());
}

// A missing pointer prints as None. A signature without a creation time prints 0, so in this
// output 0 can also mean absent.
std::string sig_debug(const std::shared_ptr<const SignaturePacket>& s) {
  if (!s) return "None";
  return fmt::format("Signature {{ version: {}, type: {}, created: {} }}", s->version, signature_type_name(s->type),
                     s->creation_time().value_or(0));
}

}  // namespace

// The message is quoted, so a failure "bad tag" shows as Error("bad tag") inside the debug() of
// the outer type.
std::string ImplError::debug() const { return "Error(" + q(message) + ")"; }
// Carries no tag, only the message. The outer types add their own tag when they wrap it.
Error ImplError::to_error() const { return Error(message); }

// Compares only the parts the identifier holds. Both is the strict case, where key id and
// fingerprint must agree, while Wildcard accepts any key. A kind outside the enumerators matches
// nothing.
bool KeyIdentifier::matches(const openpgp::KeyId& id, const openpgp::Fingerprint& fp) const {
  switch (kind) {
    case Kind::KeyId: return key_id == id;
    case Kind::Fingerprint: return fingerprint == fp;
    case Kind::Both: return key_id == id && fingerprint == fp;
    case Kind::Wildcard: return true;
  }
  return false;
}

// Plain form for messages. With both parts the fingerprint follows the key id in brackets, as in
// "id (fingerprint)"; the wildcard has no value to show and prints its name.
std::string KeyIdentifier::to_string() const {
  switch (kind) {
    case Kind::KeyId: return key_id.to_string();
    case Kind::Fingerprint: return fingerprint.to_string();
    case Kind::Both: return key_id.to_string() + " (" + fingerprint.to_string() + ")";
    case Kind::Wildcard: return "Wildcard";
  }
  return {};
}

// Unlike to_string() this names the variant, so a key id and a fingerprint can be told apart in
// debug output.
std::string KeyIdentifier::debug() const {
  switch (kind) {
    case Kind::KeyId: return "KeyId(" + key_id.to_string() + ")";
    case Kind::Fingerprint: return "Fingerprint(" + fingerprint.to_string() + ")";
    case Kind::Both: return "Both(" + key_id.to_string() + ", " + fingerprint.to_string() + ")";
    case Kind::Wildcard: return "Wildcard";
  }
  return {};
}

// ---- SignatureValidityError ----------------------------------------------

std::string SignatureValidityError::text() const {
  using K = Kind;
  // `value` has two meanings here: a signature type under InvalidMessageSignatureType and a hash
  // algorithm under InvalidHash. The name lookup must therefore match the kind.
  switch (kind) {
    case K::NoCreationTime: return "Signature has no creation time";
    case K::InvalidMessageSignatureType:
      // The flag says that no type could be read, in which case `value` is not looked up and the
      // word "unknown" is shown.
      return "Signature type is not a message signature type: " +
             (message_type_unreadable ? std::string("unknown") : signature_type_name(value));
    case K::NoHash: return "Signature does not specify a hash algorithm";
    case K::HashComputation: return "Failed to compute hash for signature: " + impl.text();
    case K::Verification: return "Raw signature verification failed: " + impl.text();
    case K::InvalidHash: return "Signature uses an invalid hash according to the profile: " + hash_algorithm_name(value);
    case K::ConfigAccess: return "Failed to access signature config";
    case K::FutureSignature: return "Signature has a creation time in the future: " + std::to_string(creation);
    case K::Expired:
      // Here `date` is the time of the check. For date 200, creation 50 and expiration 100 the
      // text reads "expired at unix time 200, signature creation 50, expiration: 100".
      return fmt::format("Signature is expired at unix time {}, signature creation {}, expiration: {}", date, creation,
                         expiration);
    case K::SignatureOlderThanKey:
      // The same two fields change roles: `date` is the signature's creation time and `creation`
      // is the key's. Code that fills this kind has to follow that, or the sentence comes out
      // reversed.
      return fmt::format("Signature with creation time {} is older than the verifying key with creation time {}", date,
                         creation);
    case K::CriticalNotation: return "Signature has a non-accepted critical notation with name: " + name;
    case K::MissingCrossSignature: return "Signing subkey " + key_id.to_string() + " is missing a cross-signature";
  }
  // Reached only if `kind` holds no listed enumerator. The switch has no default, so a compiler
  // that checks enum switches can point out a newly added kind; the same pattern is used in the
  // methods below.
  return {};
}

std::string SignatureValidityError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::NoCreationTime: return "NoCreationTime";
    case K::InvalidMessageSignatureType: return "InvalidMessageSignatureType(" + signature_type_name(value) + ")";
    case K::NoHash: return "NoHash";
    case K::HashComputation: return "HashComputation(" + impl.debug() + ")";
    case K::Verification: return "Verification(" + impl.debug() + ")";
    case K::InvalidHash: return "InvalidHash(" + hash_algorithm_name(value) + ")";
    case K::ConfigAccess: return "ConfigAccess";
    case K::FutureSignature: return fmt::format("FutureSignature({})", creation);
    case K::Expired: return fmt::format("Expired {{ date: {}, creation: {}, expiration: {} }}", date, creation, expiration);
    case K::SignatureOlderThanKey:
      // The printed labels spell out the roles that `date` and `creation` have in this kind.
      return fmt::format("SignatureOlderThanKey {{ signature_date: {}, key_date: {} }}", date, creation);
    case K::CriticalNotation: return "CriticalNotation { name: " + q(name) + " }";
    case K::MissingCrossSignature: return "MissingCrossSignature(" + key_id.to_string() + ")";
  }
  return {};
}

Error SignatureValidityError::to_error() const {
  // Only a failed raw verification gets a cause. A failed hash computation shows its detail in the
  // text but adds no link to the chain.
  if (kind == Kind::Verification) return wrap(*this, impl.to_error());
  return leaf(*this);
}

// ---- SelfCertificationError ----------------------------------------------

std::string SelfCertificationError::text() const {
  using K = Kind;
  // The two list kinds differ in what was tried: `signature_errors` has an entry per
  // self-signature, `identity_errors` an entry per user id. Each list is flattened into the one
  // sentence.
  switch (kind) {
    case K::NoSelfCertification:
      return "No valid self-certification found, error per self-signature: " + list_text(signature_errors);
    case K::NoIdentity: return "No valid user-id with self-certification found, error per user-id: " + list_text(identity_errors);
    // One arm of the conditional is a std::string, so the empty literal converts and the + joins
    // strings. A missing nested error leaves the sentence with an empty tail.
    case K::InvalidSignature: return "Invalid self-certification signature: " + (signature ? signature->text() : "");
    // The text does not say which signature revoked the certification; debug() prints its version,
    // type and creation time.
    case K::Revoked: return "Latest user self-certification signature is revoked";
    case K::ExpiredKey:
      return fmt::format("Key is expired at unix time {}, creation time {}, expiration: {}", date, creation, expiration);
    case K::FutureKey: return fmt::format("Key is in the future at unix time {}, creation time {}", date, creation);
  }
  return {};
}

std::string SelfCertificationError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::NoSelfCertification: return "NoSelfCertification(" + list_debug(signature_errors) + ")";
    case K::NoIdentity: return "NoIdentity(" + list_debug(identity_errors) + ")";
    case K::InvalidSignature: return "InvalidSignature(" + (signature ? signature->debug() : "") + ")";
    // `revocation` may be null, which sig_debug turns into Revoked(None).
    case K::Revoked: return "Revoked(" + sig_debug(revocation) + ")";
    case K::ExpiredKey:
      return fmt::format("ExpiredKey {{ date: {}, creation: {}, expiration: {} }}", date, creation, expiration);
    case K::FutureKey: return fmt::format("FutureKey {{ date: {}, creation: {} }}", date, creation);
  }
  return {};
}

Error SelfCertificationError::to_error() const {
  // A chain can follow one cause only, so the list kinds stay leaves and keep their entries in the
  // text. An InvalidSignature without its nested error becomes a leaf as well.
  if (kind == Kind::InvalidSignature && signature) return wrap(*this, signature->to_error());
  return leaf(*this);
}

// ---- KeyRequirementError -------------------------------------------------

std::string KeyRequirementError::text() const {
  using K = Kind;
  // Each kind reads its own field: `algorithm`, the pair `bits` and `required`, `curve` or
  // `flags`. UnsupportedAlgorithm reads none.
  switch (kind) {
    case K::WeakAlgorithm: return "Rejected public key algorithm: " + public_key_algorithm_name(algorithm);
    case K::WeakRsaAlgorithm:
      // `bits` is what the key has and `required` the lower limit: 1024 and 2048 print as "(got:
      // 1024, required: 2048)".
      return fmt::format("Rejected RSA public key algorithm: insufficient bits (got: {}, required: {})", bits, required);
    case K::WeakEccAlgorithm: return "Rejected ecc curve: " + curve.name();
    case K::MixedLegacyAlgorithms: return "Invalid legacy usage in v6 for curve: " + curve.name();
    case K::InvalidSigningKeyFlags: return "Invalid signing key usage flags: " + key_flags_text(flags);
    case K::InvalidEncryptionKeyFlags: return "Invalid encryption key usage flags: " + key_flags_text(flags);
    case K::InvalidUsageAlgorithm: return "Invalid algorithm for usage: " + public_key_algorithm_name(algorithm);
    case K::UnsupportedAlgorithm: return "Algorithm is not supported by the library";
  }
  return {};
}

std::string KeyRequirementError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::WeakAlgorithm: return "WeakAlgorithm(" + public_key_algorithm_name(algorithm) + ")";
    // The same order as in the text, size found first and then the limit, but without labels:
    // WeakRsaAlgorithm(1024, 2048).
    case K::WeakRsaAlgorithm: return fmt::format("WeakRsaAlgorithm({}, {})", bits, required);
    case K::WeakEccAlgorithm: return "WeakEccAlgorithm(" + curve.name() + ")";
    case K::MixedLegacyAlgorithms: return "MixedLegacyAlgorithms(" + curve.name() + ")";
    case K::InvalidSigningKeyFlags: return "InvalidSigningKeyFlags(" + key_flags_text(flags) + ")";
    case K::InvalidEncryptionKeyFlags: return "InvalidEncryptionKeyFlags(" + key_flags_text(flags) + ")";
    case K::InvalidUsageAlgorithm: return "InvalidUsageAlgorithm(" + public_key_algorithm_name(algorithm) + ")";
    case K::UnsupportedAlgorithm: return "UnsupportedAlgorithm";
  }
  return {};
}

// No kind of this type holds a nested error, so there is never a cause to pass on.
Error KeyRequirementError::to_error() const { return leaf(*this); }

// ---- KeyValidationError --------------------------------------------------

std::string KeyValidationError::text() const {
  using K = Kind;
  // Shared by the two requirement kinds. It runs only when one of them is printed, and an absent
  // requirement gives an empty tail instead of a null access.
  auto req = [&] { return requirement ? requirement->text() : std::string(); };
  switch (kind) {
    // Adds no words of its own, which is why to_error() treats this kind as transparent. A prefix
    // added here would call for wrap there.
    case K::KeySelfCertification: return self_certification ? self_certification->text() : std::string();
    case K::PrimaryRequirement: return "Primary key " + key_id.to_string() + " does not meet requirements: " + req();
    case K::SubkeyRequirement: return "Subkey " + key_id.to_string() + " does not meet requirements: " + req();
    case K::NoMatch: return "Key " + key_id.to_string() + " does not match requested key-id: " + wanted.to_string();
    case K::NoMatchDecryption:
      // In this kind `wanted_identifier` is what the caller asked for and `key_id` is the key that
      // was tested.
      return "Key " + key_id.to_string() + " does not match requested key-id: " + wanted_identifier.to_string();
    case K::NoMatchList: {
      // Here the roles turn round: `wanted_identifier` describes the tested key and `wanted_list`
      // holds what was asked for.
      std::string list = "[";
      // The separator goes in front of every entry but the first, so two identifiers give [A, B]
      // and none gives [].
      for (std::size_t i = 0; i < wanted_list.size(); ++i) list += (i ? ", " : "") + wanted_list[i].to_string();
      return "Key " + wanted_identifier.to_string() + " does not match requested key-ids: " + list + "]";
    }
    case K::NoEncryptionKey:
      // In the four "no valid key" kinds `key_id` names the primary key of the certificate, not
      // the key that was turned down. The reasons for the candidates are in `errors`.
      return "No valid encryption key found in key with primary key-id " + key_id.to_string() + ": " + list_text(errors);
    case K::NoVerificationKeys:
      return "No valid verification keys found in key with primary key-id " + key_id.to_string() + ": " +
             list_text(errors);
    case K::NoDecryptionKeys:
      return "No valid decryption keys found in key with primary key-id " + key_id.to_string() + ": " + list_text(errors);
    case K::NoSigningKey:
      return "No valid signing key found in key with primary key-id " + key_id.to_string() + ": " + list_text(errors);
    case K::NoSecretKeyMaterial: return "Key " + key_id.to_string() + " has no secret key material (GNU-dummy)";
  }
  return {};
}

std::string KeyValidationError::debug() const {
  using K = Kind;
  // The debug twin of the lambda in text(); a missing requirement leaves the argument empty, as in
  // PrimaryRequirement(id, ).
  auto req = [&] { return requirement ? requirement->debug() : std::string(); };
  switch (kind) {
    case K::KeySelfCertification:
      return "KeySelfCertification(" + (self_certification ? self_certification->debug() : "") + ")";
    case K::PrimaryRequirement: return "PrimaryRequirement(" + key_id.to_string() + ", " + req() + ")";
    case K::SubkeyRequirement: return "SubkeyRequirement(" + key_id.to_string() + ", " + req() + ")";
    case K::NoMatch: return "NoMatch(" + key_id.to_string() + ", " + wanted.to_string() + ")";
    case K::NoMatchDecryption: return "NoMatchDecryption(" + key_id.to_string() + ", " + wanted_identifier.debug() + ")";
    case K::NoMatchList: {
      std::string list = "[";
      // Entries use debug(), so each shows whether it is a key id, a fingerprint or both. The
      // closing bracket is added together with the final parenthesis below.
      for (std::size_t i = 0; i < wanted_list.size(); ++i) list += (i ? ", " : "") + wanted_list[i].debug();
      return "NoMatchList(" + wanted_identifier.debug() + ", " + list + "])";
    }
    case K::NoEncryptionKey: return "NoEncryptionKey(" + key_id.to_string() + ", " + list_debug(errors) + ")";
    case K::NoVerificationKeys: return "NoVerificationKeys(" + key_id.to_string() + ", " + list_debug(errors) + ")";
    case K::NoDecryptionKeys: return "NoDecryptionKeys(" + key_id.to_string() + ", " + list_debug(errors) + ")";
    case K::NoSigningKey: return "NoSigningKey(" + key_id.to_string() + ", " + list_debug(errors) + ")";
    case K::NoSecretKeyMaterial: return "NoSecretKeyMaterial(" + key_id.to_string() + ")";
  }
  return {};
}

Error KeyValidationError::to_error() const {
  // The text of this kind is the nested text, so the chain goes straight to that error's own
  // cause. With an invalid self-signature the next entry is the signature error. Requirement
  // failures and the lists remain in the text only.
  if (kind == Kind::KeySelfCertification && self_certification)
    return transparent(*this, self_certification->to_error());
  return leaf(*this);
}

// ---- key operations ------------------------------------------------------

std::string LockError::text() const {
  // `key_id` has a meaning only for SubkeyUnlocked.
  switch (kind) {
    case Kind::PrimaryKeyUnlocked: return "Primary key is already unlocked";
    case Kind::SubkeyUnlocked: return "Subkey " + key_id.to_string() + " is already unlocked";
    // The name and the sentence look at this from two sides: the rule is that there are no public
    // subkeys, the message reports that one was found.
    case Kind::NoPublicSubkeys: return "Found public subkey in a key supposed to be locked";
  }
  return {};
}
std::string LockError::debug() const {
  switch (kind) {
    case Kind::PrimaryKeyUnlocked: return "PrimaryKeyUnlocked";
    case Kind::SubkeyUnlocked: return "SubkeyUnlocked(" + key_id.to_string() + ")";
    case Kind::NoPublicSubkeys: return "NoPublicSubkeys";
  }
  return {};
}
// The variants are plain facts about the key's state, so there is nothing to chain.
Error LockError::to_error() const { return leaf(*this); }

std::string PublicPartsError::text() const {
  switch (kind) {
    case Kind::ValidatePublicPartsOnLocked: return "Failed to validate public parts because the key is locked";
    // The underlying failure is not part of this sentence. It shows up in debug() and as the cause
    // that to_error() attaches.
    case Kind::PublicParamsConversionFailed: return "Failed to compute public parameters from secret parameters";
    case Kind::ValidatePublicPartsFailed: return "The private parameters do not match the public parameters for the secret key";
    case Kind::NoSigningKey:
      // Belongs to keys whose primary part is a GNU-dummy, which has no secret material. The
      // nested validation error says why no signing key was found.
      return "No signing key found to validate a key with a GNU-dummy primary key: " +
             (key_validation ? key_validation->text() : "");
  }
  return {};
}
std::string PublicPartsError::debug() const {
  switch (kind) {
    case Kind::ValidatePublicPartsOnLocked: return "ValidatePublicPartsOnLocked";
    case Kind::PublicParamsConversionFailed: return "PublicParamsConversionFailed(" + impl.debug() + ")";
    case Kind::ValidatePublicPartsFailed: return "ValidatePublicPartsFailed";
    case Kind::NoSigningKey: return "NoSigningKey(" + (key_validation ? key_validation->debug() : "") + ")";
  }
  return {};
}
Error PublicPartsError::to_error() const {
  // The one kind that passes a cause on. The validation error under NoSigningKey is already
  // spelled out in the text and is not linked.
  if (kind == Kind::PublicParamsConversionFailed) return wrap(*this, impl.to_error());
  return leaf(*this);
}

std::string KeyOperationError::text() const {
  using K = Kind;
  // `key_id` is read for Lock and Unlock. Encode and Decode show only the message in `impl`, so
  // they do not tell which key was handled.
  switch (kind) {
    case K::Lock: return "Failed to lock private OpenPGP key with key id " + key_id.to_string() + ": " + impl.text();
    case K::Unlock: return "Failed to unlock private OpenPGP key with key id " + key_id.to_string() + ": " + impl.text();
    case K::Encode: return "Failed to encode OpenPGP key: " + impl.text();
    case K::Decode: return "Failed to decode OpenPGP key: " + impl.text();
    case K::DecodeNotFound: return "Failed to find OpenPGP key";
    case K::DecodeMultipleKeys: return "Multiple keys found in the input";
    case K::Locked: return "Key is locked";
    // The lock state and the public parts each have an error type of their own, held in a box. The
    // text puts a general sentence in front and lets the nested type finish it.
    case K::ExpectLocked: return "Unlocking an expected locked key failed: " + (lock ? lock->text() : "");
    case K::ValidatePublicParts:
      return "Failed to validate public parts of private OpenPGP key: " + (public_parts ? public_parts->text() : "");
    // The validation sentence is shown as it is; to_error() depends on that equality.
    case K::KeyValidation: return key_validation ? key_validation->text() : std::string();
  }
  return {};
}
std::string KeyOperationError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::Lock: return "Lock(" + key_id.to_string() + ", " + impl.debug() + ")";
    case K::Unlock: return "Unlock(" + key_id.to_string() + ", " + impl.debug() + ")";
    case K::Encode: return "Encode(" + impl.debug() + ")";
    case K::Decode: return "Decode(" + impl.debug() + ")";
    case K::DecodeNotFound: return "DecodeNotFound";
    case K::DecodeMultipleKeys: return "DecodeMultipleKeys";
    case K::Locked: return "Locked";
    case K::ExpectLocked: return "ExpectLocked(" + (lock ? lock->debug() : "") + ")";
    case K::ValidatePublicParts: return "ValidatePublicParts(" + (public_parts ? public_parts->debug() : "") + ")";
    // debug() does name the outer variant, so the layer that is invisible in the text can still be
    // seen here.
    case K::KeyValidation: return "KeyValidation(" + (key_validation ? key_validation->debug() : "") + ")";
  }
  return {};
}
Error KeyOperationError::to_error() const {
  // The box belonging to the kind must be filled before this is called, since it is read directly.
  // Code that builds one of these three kinds has to set both together.
  switch (kind) {
    case Kind::ExpectLocked: return wrap(*this, lock->to_error());
    case Kind::ValidatePublicParts: return wrap(*this, public_parts->to_error());
    // Transparent because text() repeats the validation text unchanged; the two kinds above add a
    // sentence and so keep the nested error as a visible cause.
    case Kind::KeyValidation: return transparent(*this, key_validation->to_error());
    default: return leaf(*this);
  }
}

std::string UserIdError::text() const {
  // There are two kinds, and whatever is not InvalidUserId takes the second sentence. A third kind
  // would need a branch in both methods.
  if (kind == Kind::InvalidUserId) return "Invalid user id " + user_id + ": " + impl.text();
  return "User id field contains invalid characters: " + user_id;
}
std::string UserIdError::debug() const {
  // The user id is quoted and escaped here, while text() prints it raw. Control characters or
  // quotes in it are therefore easier to spot in the debug form.
  if (kind == Kind::InvalidUserId) return "InvalidUserId(" + q(user_id) + ", " + impl.debug() + ")";
  return "InvalidCharacters(" + q(user_id) + ")";
}
// The detail of InvalidUserId sits in the text only; neither kind has a cause.
Error UserIdError::to_error() const { return leaf(*this); }

std::string HashSelectionError::text() const {
  // Choosing a hash needs the signer's stated preferences, which come from the primary
  // self-certification. This kind reports that it could not be loaded; the other one says that no
  // algorithm was left to choose.
  if (kind == Kind::PrimaryCertification)
    return "Failed to load valid primary self-certification for hash selection: " + (certification ? certification->text() : "");
  return "Failed to select hash algorithm";
}
std::string HashSelectionError::debug() const {
  if (kind == Kind::PrimaryCertification) return "PrimaryCertification(" + (certification ? certification->debug() : "") + ")";
  return "HashAlgorithm";
}
Error HashSelectionError::to_error() const {
  // Checks the box first, so a missing certification error gives a leaf with the shortened
  // sentence.
  if (kind == Kind::PrimaryCertification && certification) return wrap(*this, certification->to_error());
  return leaf(*this);
}

// ---- signing ---------------------------------------------------------------

std::string SigningError::text() const {
  using K = Kind;
  // The detail comes from `impl` for failures with a plain message and from a box for typed ones.
  // encrypt_message and write_encrypted_message fill this type by hand, setting `kind` first and
  // then the matching field.
  switch (kind) {
    case K::DataMode: return "Failed to set data mode: " + impl.text();
    case K::Serialize: return "Failed to serialize signatures: " + impl.text();
    case K::KeySelection: return "Failed to select signing key: " + (key_validation ? key_validation->text() : "");
    case K::InvalidKeyVersion: return "Invalid signing key version";
    // Shows the selection error's own sentence without a prefix.
    case K::HashAlgorithm: return hash_selection ? hash_selection->text() : std::string();
    case K::Sign: return "Failed to sign data: " + impl.text();
    // Both kinds share one sentence, so a user cannot tell them apart; debug() can.
    // encrypt_message uses the line-ending kind for input that is not valid UTF-8.
    case K::InvalidInputData:
    case K::InvalidInputDataLineEnding: return "Invalid input encoding for text signature: " + impl.text();
    case K::Unexpected: return "Unexpected error: " + (unexpected ? unexpected->text() : "");
    case K::NotAllDataRead: return "Cannot sign data: not all data has been read";
  }
  return {};
}
std::string SigningError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::DataMode: return "DataMode(" + impl.debug() + ")";
    case K::Serialize: return "Serialize(" + impl.debug() + ")";
    case K::KeySelection: return "KeySelection(" + (key_validation ? key_validation->debug() : "") + ")";
    case K::InvalidKeyVersion: return "InvalidKeyVersion";
    case K::HashAlgorithm: return "HashAlgorithm(" + (hash_selection ? hash_selection->debug() : "") + ")";
    case K::Sign: return "Sign(" + impl.debug() + ")";
    // Unlike in text(), the two input kinds have separate names here.
    case K::InvalidInputData: return "InvalidInputData(" + impl.debug() + ")";
    case K::InvalidInputDataLineEnding: return "InvalidInputDataLineEnding(" + impl.debug() + ")";
    case K::Unexpected: return "Unexpected(" + (unexpected ? unexpected->debug() : "") + ")";
    case K::NotAllDataRead: return "NotAllDataRead";
  }
  return {};
}
Error SigningError::to_error() const {
  // Typed errors and bad input become causes. DataMode, Serialize, Sign and Unexpected end in the
  // default branch and keep their detail in the text. For the first two cases the box has to be
  // set.
  switch (kind) {
    case Kind::KeySelection: return wrap(*this, key_validation->to_error());
    // Wrapped and not transparent, so the selection error remains an entry of its own in the
    // chain.
    case Kind::HashAlgorithm: return wrap(*this, hash_selection->to_error());
    case Kind::InvalidInputData:
    case Kind::InvalidInputDataLineEnding: return wrap(*this, impl.to_error());
    default: return leaf(*this);
  }
}

// ---- key generation and modification ---------------------------------------

std::string KeyGenerationError::text() const {
  using K = Kind;
  // `impl` serves four kinds, and the prefix tells at which stage the failure happened. Only the
  // user id and the self-signature have typed errors.
  switch (kind) {
    case K::NoUserId: return "No user id provided";
    case K::InvalidUserId: return "Failed to convert user id: " + (user_id ? user_id->text() : "");
    case K::SubkeyGeneration: return "Failed to generate subkey: " + impl.text();
    case K::PrimaryKeyPreparation: return "Failed to perpare primary key: " + impl.text();
    case K::Generation: return "Failed to generate key: " + impl.text();
    case K::Signing: return "Failed to self-sign key: " + (signing ? signing->text() : "");
    case K::InvalidState: return "Invalid state in key generation: " + impl.text();
  }
  return {};
}
std::string KeyGenerationError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::NoUserId: return "NoUserId";
    case K::InvalidUserId: return "InvalidUserId(" + (user_id ? user_id->debug() : "") + ")";
    case K::SubkeyGeneration: return "SubkeyGeneration(" + impl.debug() + ")";
    case K::PrimaryKeyPreparation: return "PrimaryKeyPreparation(" + impl.debug() + ")";
    case K::Generation: return "Generation(" + impl.debug() + ")";
    case K::Signing: return "Signing(" + (signing ? signing->debug() : "") + ")";
    // Quotes the bare message and skips impl.debug(), so the output is InvalidState("x") and not
    // InvalidState(Error("x")).
    case K::InvalidState: return "InvalidState(" + q(impl.message) + ")";
  }
  return {};
}
Error KeyGenerationError::to_error() const {
  // Follows the boxes and, for the three generation stages, the plain message. NoUserId has
  // nothing to link, and InvalidState keeps its message in the text.
  switch (kind) {
    case Kind::InvalidUserId: return wrap(*this, user_id->to_error());
    case Kind::SubkeyGeneration:
    case Kind::PrimaryKeyPreparation:
    case Kind::Generation: return wrap(*this, impl.to_error());
    case Kind::Signing: return wrap(*this, signing->to_error());
    default: return leaf(*this);
  }
}

std::string KeyModificationError::text() const {
  using K = Kind;
  // Shares several variant names with KeyGenerationError, so a debug string such as Signing(...)
  // is clear only with the outer name that OpenPgpError puts around it.
  switch (kind) {
    case K::InvalidUserId: return "Failed to convert user id: " + (user_id ? user_id->text() : "");
    case K::Signing: return "Failed to self-sign key: " + (signing ? signing->text() : "");
    case K::SubkeyCertification: return "Failed load self signature for subkey: " + (certification ? certification->text() : "");
    case K::SubkeyModification: return "Failed to modify subkey params: " + impl.text();
    case K::PrimaryKeyModification: return "Failed to modify primary key params: " + impl.text();
    // Passed through without a prefix, the same arrangement as in KeyOperationError.
    case K::KeyValidation: return key_validation ? key_validation->text() : std::string();
  }
  return {};
}
std::string KeyModificationError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::InvalidUserId: return "InvalidUserId(" + (user_id ? user_id->debug() : "") + ")";
    case K::Signing: return "Signing(" + (signing ? signing->debug() : "") + ")";
    // The nested value is a certification error; the variant name adds that it concerned a subkey.
    case K::SubkeyCertification: return "SubkeyCertification(" + (certification ? certification->debug() : "") + ")";
    case K::SubkeyModification: return "SubkeyModification(" + impl.debug() + ")";
    case K::PrimaryKeyModification: return "PrimaryKeyModification(" + impl.debug() + ")";
    case K::KeyValidation: return "KeyValidation(" + (key_validation ? key_validation->debug() : "") + ")";
  }
  return {};
}
Error KeyModificationError::to_error() const {
  // The two modification kinds are leaves although they hold a message, because that message is
  // already in the text. The other kinds need their box set.
  switch (kind) {
    case Kind::InvalidUserId: return wrap(*this, user_id->to_error());
    case Kind::Signing: return wrap(*this, signing->to_error());
    case Kind::SubkeyCertification: return wrap(*this, certification->to_error());
    case Kind::KeyValidation: return transparent(*this, key_validation->to_error());
    default: return leaf(*this);
  }
}

std::string KeyCertificationError::text() const {
  using K = Kind;
  // `certification` and `key_validation` each serve two kinds, one on the side of the key being
  // certified or checked and one that differs in purpose. The prefix is what tells them apart.
  switch (kind) {
    case K::TooManyUserIds: return "The key has too many user ids to certify with an external certifier";
    case K::NoUserId: return "The key has no user id to certify";
    case K::InvalidUserId: return "The user id of the key is not valid utf-8";
    // The address is printed raw at the end of the sentence; the debug form quotes it.
    case K::EmailMismatch: return "The user id of the key does not contain the email address " + email;
    case K::UserIdSelfCertification:
      return "Failed to load a valid self-certification for the user id to certify: " + (certification ? certification->text() : "");
    case K::CertifierUserId:
      // The same field as in the kind above, but this time the certifier's key is the one without
      // a valid user id.
      return "Failed to load a valid user id in the certifier key: " + (certification ? certification->text() : "");
    case K::CertificationKeySelection:
      return "Failed to select a certification key in the certifier key: " + (key_validation ? key_validation->text() : "");
    case K::VerificationKeySelection:
      return "Failed to select key for verifiying certifications: " + (key_validation ? key_validation->text() : "");
    case K::Signing: return "Failed to create the certification signature: " + (signing ? signing->text() : "");
    case K::NoValidCertification:
      // `errors` holds the reasons the candidate signatures were not accepted, joined into one
      // line.
      return "No valid certification signature from the given certifier was found: " + list_text(errors);
  }
  return {};
}
std::string KeyCertificationError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::TooManyUserIds: return "TooManyUserIds";
    case K::NoUserId: return "NoUserId";
    case K::InvalidUserId: return "InvalidUserId";
    case K::EmailMismatch: return "EmailMismatch(" + q(email) + ")";
    case K::UserIdSelfCertification: return "UserIdSelfCertification(" + (certification ? certification->debug() : "") + ")";
    case K::CertifierUserId: return "CertifierUserId(" + (certification ? certification->debug() : "") + ")";
    case K::CertificationKeySelection:
      return "CertificationKeySelection(" + (key_validation ? key_validation->debug() : "") + ")";
    case K::VerificationKeySelection:
      return "VerificationKeySelection(" + (key_validation ? key_validation->debug() : "") + ")";
    case K::Signing: return "Signing(" + (signing ? signing->debug() : "") + ")";
    case K::NoValidCertification: return "NoValidCertification(" + list_debug(errors) + ")";
  }
  return {};
}
Error KeyCertificationError::to_error() const {
  // Signing is the only kind with a cause. The selection and certification kinds give their nested
  // reason in the text, so code that walks the chain will not find those types below this one.
  if (kind == Kind::Signing && signing) return wrap(*this, signing->to_error());
  return leaf(*this);
}

// ---- armor and messages ------------------------------------------------------

std::string ArmorError::text() const {
  // `found` and `expected` are read for the wrong-header kind only, `impl` for the two input and
  // output failures.
  switch (kind) {
    case Kind::DecodeHeader: return "No armor header found";
    case Kind::DecodeWrongHeader: return "Wrong header, got: " + found + " expected " + expected;
    case Kind::Decode: return "Failed to decode armor due to io: " + impl.text();
    case Kind::Encode: return "Failed to armor: " + impl.text();
  }
  return {};
}
std::string ArmorError::debug() const {
  switch (kind) {
    case Kind::DecodeHeader: return "DecodeHeader";
    // Found comes before expected, both quoted, so an empty header is still visible as "".
    case Kind::DecodeWrongHeader: return "DecodeWrongHeader(" + q(found) + ", " + q(expected) + ")";
    case Kind::Decode: return "Decode(" + impl.debug() + ")";
    case Kind::Encode: return "Encode(" + impl.debug() + ")";
  }
  return {};
}
// Decode and Encode failures stay in the text; armor errors end the chain.
Error ArmorError::to_error() const { return leaf(*this); }

std::string MessageProcessingError::text() const {
  using K = Kind;
  // Covers the stages around decryption: armor, parsing, decompression, text clean-up and reading.
  // The armor stage has a typed error, the others a message or nothing.
  switch (kind) {
    case K::MessageParsing: return "Failed to parse message: " + impl.text();
    case K::Encrypted: return "Cannot process message: the message is encrypted";
    case K::Decompression: return "Failed to decompress message: " + impl.text();
    case K::Compression: return "Multiple compression layers found in message";
    case K::TextSanitization: return "Failed to normalize line endings or encode as utf-8: " + impl.text();
    case K::Read: return "Failed to read data: " + impl.text();
    case K::Unarmor: return "Failed to unarmor data: " + (armor ? armor->text() : "");
    // A verification result needs the whole message to have been read, and this kind reports that
    // it was asked for too early.
    case K::NotFullyRead: return "Message is not fully read for verification";
  }
  return {};
}
std::string MessageProcessingError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::MessageParsing: return "MessageParsing(" + impl.debug() + ")";
    case K::Encrypted: return "Encrypted";
    case K::Decompression: return "Decompression(" + impl.debug() + ")";
    case K::Compression: return "Compression";
    // Prints two levels, the outer variant and a fixed inner name, although the value stores just
    // the message.
    case K::TextSanitization: return "TextSanitization(Normalization(" + impl.debug() + "))";
    case K::Read: return "Read(" + impl.debug() + ")";
    case K::Unarmor: return "Unarmor(" + (armor ? armor->debug() : "") + ")";
    case K::NotFullyRead: return "NotFullyRead";
  }
  return {};
}
Error MessageProcessingError::to_error() const {
  // Clean-up and read failures pass their message on as a cause, and an armor failure its typed
  // error, whose box must be set. Parsing and decompression failures are leaves.
  switch (kind) {
    case Kind::TextSanitization:
    case Kind::Read: return wrap(*this, impl.to_error());
    case Kind::Unarmor: return wrap(*this, armor->to_error());
    default: return leaf(*this);
  }
}

// The nested error is a plain member and not a box, so none of these three methods needs a null
// check.
std::string MessageVerificationError::text() const { return "Failed to verify message: " + inner.text(); }
// The printed name is that of the variant, not of the type, to match the form used by the other
// errors.
std::string MessageVerificationError::debug() const { return "MessageProcessing(" + inner.debug() + ")"; }
Error MessageVerificationError::to_error() const { return wrap(*this, inner.to_error()); }

std::string EncryptionError::text() const {
  using K = Kind;
  // Used by both key selection kinds, since the recipient and the signer failures store their
  // reason in the same box. key_selection_error in encrypt.cc fills it.
  auto kv = [&] { return key_validation ? key_validation->text() : std::string(); };
  switch (kind) {
    case K::EncryptionKeySelection: return "Failed to select encryption key: " + kv();
    case K::SigningKeySelection: return "Failed to select signing key in encryption: " + kv();
    case K::PkeskEncryption: return "Failed to encrypt session key with a public key: " + impl.text();
    case K::KeyPacketEncryptionNoAlgorithm: return "Missing algorithm in session key to encrypt key packet";
    case K::SkeskEncryption: return "Failed to encrypt session key with a passphrase: " + impl.text();
    case K::DataEncryption: return "Failed to encrypt or sign data: " + impl.text();
    case K::Signing: return "Failed to sign data before encryption: " + (signing ? signing->text() : "");
    // The sentence is completed by the message given to enc_error, for example "Not supported: V5
    // session key is not supported for encryption".
    case K::NotSupported: return "Not supported: " + impl.text();
    case K::MissingEncryptionTools: return "Missing encryption tools: no encryption keys or passphrases provided";
    case K::DetachedSignature: return "Failed to armor detached signature: " + (armor ? armor->text() : "");
    case K::Unexpected: return "Unexpected error: " + (unexpected ? unexpected->text() : "");
  }
  return {};
}
std::string EncryptionError::debug() const {
  using K = Kind;
  // Same helper for the debug form; an unset box gives empty brackets, as in
  // SigningKeySelection().
  auto kv = [&] { return key_validation ? key_validation->debug() : std::string(); };
  switch (kind) {
    case K::EncryptionKeySelection: return "EncryptionKeySelection(" + kv() + ")";
    case K::SigningKeySelection: return "SigningKeySelection(" + kv() + ")";
    case K::PkeskEncryption: return "PkeskEncryption(" + impl.debug() + ")";
    case K::KeyPacketEncryptionNoAlgorithm: return "KeyPacketEncryptionNoAlgorithm";
    case K::SkeskEncryption: return "SkeskEncryption(" + impl.debug() + ")";
    case K::DataEncryption: return "DataEncryption(" + impl.debug() + ")";
    case K::Signing: return "Signing(" + (signing ? signing->debug() : "") + ")";
    // The message is quoted directly, so there is no inner Error(...) around it, unlike in the
    // kinds that use impl.debug().
    case K::NotSupported: return "NotSupported(" + q(impl.message) + ")";
    case K::MissingEncryptionTools: return "MissingEncryptionTools";
    case K::DetachedSignature: return "DetachedSignature(" + (armor ? armor->debug() : "") + ")";
    case K::Unexpected: return "Unexpected(" + (unexpected ? unexpected->debug() : "") + ")";
  }
  return {};
}
Error EncryptionError::to_error() const {
  switch (kind) {
    // A recipient's key problem becomes a cause. A signer's key problem, SigningKeySelection, goes
    // to the default branch and is found in the text only.
    case Kind::EncryptionKeySelection: return wrap(*this, key_validation->to_error());
    case Kind::Signing: return wrap(*this, signing->to_error());
    case Kind::DetachedSignature: return wrap(*this, armor->to_error());
    default: return leaf(*this);
  }
}

std::string PkeskDecryptionError::text() const {
  // `version` is read for InvalidPkesk alone, where it is the packet version that could not be
  // handled.
  switch (kind) {
    case Kind::Pkesk: return "PKESK decryption failed: " + impl.text();
    case Kind::LockedKey: return "Unexpected locked key";
    case Kind::InvalidPkesk: return "Invalid PKESK version: " + std::to_string(version);
  }
  return {};
}
std::string PkeskDecryptionError::debug() const {
  switch (kind) {
    case Kind::Pkesk: return "Pkesk(" + impl.debug() + ")";
    case Kind::LockedKey: return "LockedKey";
    case Kind::InvalidPkesk: return "InvalidPkesk(" + std::to_string(version) + ")";
  }
  return {};
}
Error PkeskDecryptionError::to_error() const {
  // The low-level failure is linked as a cause; a locked key or a wrong version has nothing behind
  // it.
  if (kind == Kind::Pkesk) return wrap(*this, impl.to_error());
  return leaf(*this);
}

std::string DecryptionError::text() const {
  using K = Kind;
  // `identifier` is set for kinds that concern one key or packet, and `errors` collects the
  // separate attempts. PkeskDecryption uses both: one identifier, several failures.
  switch (kind) {
    case K::LockedKey: return "Unexpected locked key";
    case K::UnexpectedPlaintext: return "No encrypted data found";
    case K::NoEncryption: return "Message is not encrypted";
    case K::MessageProcessing:
      return "Failed to process message before or after decryption: " + (processing ? processing->text() : "");
    case K::PkeskDecryption: return "PKESK decryption for key " + identifier.to_string() + " failed: " + list_text(errors);
    case K::SkeskDecryption: return "SKESK decryption with a password failed: " + impl.text();
    // Gives the single packet's error without a prefix, for a caller that tried just one.
    // to_error() keeps the two in step by using transparent.
    case K::SinglePkeskDecryption: return pkesk ? pkesk->text() : std::string();
    case K::PkeskNoIssuer: return "Invalid PKESK packet without a key-id or issuer";
    case K::PkeskNoMatchingKey: return "No matching key found for PKESK using key identifier " + identifier.to_string();
    // Differs from PkeskDecryption in scope: it sums up every attempt on the message, so no single
    // identifier is named.
    case K::SessionKeyDecryption: return "Failed to decrypt any session key: " + list_text(errors);
    case K::InvalidSessionKey: return "Failed to decrypt with session key: " + impl.text();
    case K::KeySelection:
      return "Failed to select verified decryption keys for id " + identifier.to_string() + ": " +
             (key_validation ? key_validation->text() : "");
    case K::NoKeyPackets: return "No valid key packets found";
    case K::MaxS2KTrialsPerPassphraseExceeded: return "Maximum number of S2K trials per passphrase exceeded";
    case K::NoPassphraseForSkesk: return "No passphrase found to decrypt SKESK packet";
    case K::Unexpected: return "Unexpected error: " + (unexpected ? unexpected->text() : "");
  }
  return {};
}
std::string DecryptionError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::LockedKey: return "LockedKey";
    case K::UnexpectedPlaintext: return "UnexpectedPlaintext";
    case K::NoEncryption: return "NoEncryption";
    case K::MessageProcessing: return "MessageProcessing(" + (processing ? processing->debug() : "") + ")";
    // The identifier prints with its variant, so a wildcard recipient shows as
    // PkeskDecryption(Wildcard, ...).
    case K::PkeskDecryption: return "PkeskDecryption(" + identifier.debug() + ", " + list_debug(errors) + ")";
    case K::SkeskDecryption: return "SkeskDecryption(" + impl.debug() + ")";
    case K::SinglePkeskDecryption: return "SinglePkeskDecryption(" + (pkesk ? pkesk->debug() : "") + ")";
    case K::PkeskNoIssuer: return "PkeskNoIssuer";
    case K::PkeskNoMatchingKey: return "PkeskNoMatchingKey(" + identifier.debug() + ")";
    case K::SessionKeyDecryption: return "SessionKeyDecryption(" + list_debug(errors) + ")";
    case K::InvalidSessionKey: return "InvalidSessionKey(" + impl.debug() + ")";
    case K::KeySelection:
      // Two arguments, the identifier searched for and the reason; the second is empty when no
      // validation error was stored.
      return "KeySelection(" + identifier.debug() + ", " + (key_validation ? key_validation->debug() : "") + ")";
    case K::NoKeyPackets: return "NoKeyPackets";
    case K::MaxS2KTrialsPerPassphraseExceeded: return "MaxS2KTrialsPerPassphraseExceeded";
    case K::NoPassphraseForSkesk: return "NoPassphraseForSkesk";
    case K::Unexpected: return "Unexpected(" + (unexpected ? unexpected->debug() : "") + ")";
  }
  return {};
}
Error DecryptionError::to_error() const {
  // Only kinds with one clear origin get a cause. Those that collect `errors` cannot point at one
  // entry and remain leaves, as do KeySelection, SkeskDecryption and Unexpected, which keep their
  // detail in the text.
  switch (kind) {
    case Kind::MessageProcessing: return wrap(*this, processing->to_error());
    // Skips the packet error itself and links its cause, so a failed PKESK decryption leads
    // straight to the low-level message.
    case Kind::SinglePkeskDecryption: return transparent(*this, pkesk->to_error());
    case Kind::InvalidSessionKey: return wrap(*this, impl.to_error());
    default: return leaf(*this);
  }
}

std::string EncryptedMessageError::text() const {
  // These failures come from splitting a finished message or armoring it, not from encrypting.
  switch (kind) {
    case Kind::ParseSplit: return "Failed to split encrypted message into key and data packets: " + impl.text();
    case Kind::NonExpectedPacketSplit: return "Non expected packet type found while splitting encrypted OpenPGP message";
    case Kind::Armor: return "Failed to armor encrypted OpenPGP message: " + (armor ? armor->text() : "");
  }
  return {};
}
std::string EncryptedMessageError::debug() const {
  switch (kind) {
    case Kind::ParseSplit: return "ParseSplit(" + impl.debug() + ")";
    case Kind::NonExpectedPacketSplit: return "NonExpectedPacketSplit";
    case Kind::Armor: return "Armor(" + (armor ? armor->debug() : "") + ")";
  }
  return {};
}
Error EncryptedMessageError::to_error() const {
  // Guarded, so an Armor kind without its box still converts, as a leaf. ParseSplit keeps its
  // message in the text.
  if (kind == Kind::Armor && armor) return wrap(*this, armor->to_error());
  return leaf(*this);
}

// A single failure with no `kind`. The debug name SignatureBytes is fixed, and the message is
// always passed on as the cause.
std::string SignatureBytesError::text() const { return "Failed to serialize signature bytes: " + impl.text(); }
std::string SignatureBytesError::debug() const { return "SignatureBytes(" + impl.debug() + ")"; }
Error SignatureBytesError::to_error() const { return wrap(*this, impl.to_error()); }

// ---- forwarding --------------------------------------------------------------

std::string ForwardingTransformError::text() const {
  using K = Kind;
  // `value` is a packet version in the first kind and a public key algorithm in the second, so the
  // first prints as a number and the second through the name table.
  switch (kind) {
    case K::VersionMismatch: return "Invalid PKESK version for forwarding: " + std::to_string(value);
    case K::AlgorithmMismatch: return "Invalid PKESK algorithm for forwarding: " + public_key_algorithm_name(value);
    case K::Parsing: return "Failed to parse PKESK for forwarding: " + impl.text();
    case K::NoPkeskFound: return "No PKESK packet found in the input";
    case K::MultiplePkesks: return "Multiple PKESK packets found in the input";
    // A proxy has one instance per forwarded key; this reports that the packet's recipient fits
    // none of them.
    case K::NoMatchingInstance: return "No forwarding instance matches the PKESK recipient key id " + key_id.to_string();
    case K::Encode: return "Failed to encode the forwarded PKESK: " + impl.text();
    case K::ProxyTransform: return "Failed to transform PKESK with proxy parameter: " + impl.text();
  }
  return {};
}
std::string ForwardingTransformError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::VersionMismatch: return "VersionMismatch(" + std::to_string(value) + ")";
    case K::AlgorithmMismatch: return "AlgorithmMismatch(" + public_key_algorithm_name(value) + ")";
    case K::Parsing: return "Parsing(" + impl.debug() + ")";
    case K::NoPkeskFound: return "NoPkeskFound";
    case K::MultiplePkesks: return "MultiplePkesks";
    case K::NoMatchingInstance: return "NoMatchingInstance(" + key_id.to_string() + ")";
    case K::Encode: return "Encode(" + impl.debug() + ")";
    case K::ProxyTransform: return "ProxyTransform(" + impl.debug() + ")";
  }
  return {};
}
// Messages from parsing, encoding and the transform appear in the text and are not linked.
Error ForwardingTransformError::to_error() const { return leaf(*this); }

namespace {
// std::to_string takes the byte as an integer, so version 4 prints as the digit 4 and not as a
// control character. An unknown version prints None.
std::string opt_version(const std::optional<std::uint8_t>& v) { return v ? std::to_string(*v) : "None"; }
}  // namespace

std::string ForwardingInstanceError::text() const {
  // Both sentences are about the same rule, v4 keys only, and differ in the side that broke it.
  // Whatever is not the forwarder kind is reported as the forwardee.
  if (kind == Kind::UnsupportedForwarderKeyVersion)
    return "Forwarding requires v4 keys, got a forwarder fingerprint of version " + opt_version(version);
  return "Forwarding requires v4 keys, got a forwardee fingerprint of version " + opt_version(version);
}
std::string ForwardingInstanceError::debug() const {
  // The conditional picks between two literals, so it is turned into a std::string before + can
  // append. A forwarder of version 6 gives UnsupportedForwarderKeyVersion(6).
  return std::string(kind == Kind::UnsupportedForwarderKeyVersion ? "UnsupportedForwarderKeyVersion("
                                                                  : "UnsupportedForwardeeKeyVersion(") +
         opt_version(version) + ")";
}
Error ForwardingInstanceError::to_error() const { return leaf(*this); }

std::string ForwardingKeyValidationError::text() const {
  // The version and algorithm kinds speak of one sub-key; the first kind is about a failed
  // validation and brings its own error.
  switch (kind) {
    case Kind::KeyValidation: return "Failed to validate key for forwarding: " + (key_validation ? key_validation->text() : "");
    case Kind::SubKeyNoMatchingAlgorithm: return "Algorithm invalid for forwarding: " + public_key_algorithm_name(algorithm);
    case Kind::SubKeyUnsupportedKeyVersion:
      return "Forwarding requires v4 sub-keys, got a fingerprint of version " + opt_version(version);
  }
  return {};
}
std::string ForwardingKeyValidationError::debug() const {
  switch (kind) {
    case Kind::KeyValidation: return "KeyValidation(" + (key_validation ? key_validation->debug() : "") + ")";
    case Kind::SubKeyNoMatchingAlgorithm: return "SubKeyNoMatchingAlgorithm(" + public_key_algorithm_name(algorithm) + ")";
    case Kind::SubKeyUnsupportedKeyVersion: return "SubKeyUnsupportedKeyVersion(" + opt_version(version) + ")";
  }
  return {};
}
Error ForwardingKeyValidationError::to_error() const {
  // Validation is the only kind with an origin to link. Without its box the shortened text stands
  // alone.
  if (kind == Kind::KeyValidation && key_validation) return wrap(*this, key_validation->to_error());
  return leaf(*this);
}

std::string ForwardingKeyGenerationError::text() const {
  using K = Kind;
  // `validation` holds one reason, `validations` a list of them. The list is for the case where no
  // encryption sub-key passed at all.
  switch (kind) {
    case K::VersionMismatch: return "Invalid key version to create a forwarding key from, version " + std::to_string(version);
    case K::UnableToGetTime: return "Unable to get the time";
    case K::NoUserId: return "No user id provided";
    case K::KeyValidation: return "Failed to validate the forwarder key for forwarding: " + (validation ? validation->text() : "");
    case K::SubKeyValidation: return "Failed to find a valid encryption sub-key for forwarding: " + list_text(validations);
    case K::NoSubkeys: return "No subkeys found";
    case K::UnforwardableSubKey:
      // This sub-key is valid for encryption but does not meet the forwarding rules, so it is
      // named together with the one reason that ruled it out.
      return "Valid encryption sub-key " + key_id.to_string() + " cannot be forwarded: " + (validation ? validation->text() : "");
    // `generation` is shared by the sub-key and the primary key; the prefix tells which of them
    // failed.
    case K::GenerationSubkey: return "Failed to generate forwarding sub-key: " + (generation ? generation->text() : "");
    case K::GenerationPrimary: return "Failed to generate forwarding primary key: " + (generation ? generation->text() : "");
    case K::ProxyParamGeneration: return "Failed to generate forwarding proxy parameter: " + impl.text();
    case K::UserId: return "Failed to create user id: " + (user_id ? user_id->text() : "");
    case K::Instance: return "Failed to create the forwarding instance: " + (instance ? instance->text() : "");
  }
  return {};
}
std::string ForwardingKeyGenerationError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::VersionMismatch: return "VersionMismatch(" + std::to_string(version) + ")";
    case K::UnableToGetTime: return "UnableToGetTime";
    case K::NoUserId: return "NoUserId";
    case K::KeyValidation: return "KeyValidation(" + (validation ? validation->debug() : "") + ")";
    // The plural field prints as a list, while the two single-reason kinds print `validation`
    // directly.
    case K::SubKeyValidation: return "SubKeyValidation(" + list_debug(validations) + ")";
    case K::NoSubkeys: return "NoSubkeys";
    case K::UnforwardableSubKey:
      return "UnforwardableSubKey(" + key_id.to_string() + ", " + (validation ? validation->debug() : "") + ")";
    case K::GenerationSubkey: return "GenerationSubkey(" + (generation ? generation->debug() : "") + ")";
    case K::GenerationPrimary: return "GenerationPrimary(" + (generation ? generation->debug() : "") + ")";
    case K::ProxyParamGeneration: return "ProxyParamGeneration(" + impl.debug() + ")";
    case K::UserId: return "UserId(" + (user_id ? user_id->debug() : "") + ")";
    case K::Instance: return "Instance(" + (instance ? instance->debug() : "") + ")";
  }
  return {};
}
Error ForwardingKeyGenerationError::to_error() const {
  // Three kinds get a cause and need their box set. The generation kinds and UnforwardableSubKey
  // have nested errors too, but those are shown in the text only.
  switch (kind) {
    case Kind::KeyValidation: return wrap(*this, validation->to_error());
    case Kind::UserId: return wrap(*this, user_id->to_error());
    case Kind::Instance: return wrap(*this, instance->to_error());
    default: return leaf(*this);
  }
}

// ---- top level -----------------------------------------------------------------

namespace {
// Turns the run-time `kind` into a static type, so that one generic lambda serves all inner
// errors. Its return type is deduced, hence `f` must give the same type for each of them. A new
// kind needs a case here and an entry in kTopNames.
template <class F>
auto visit_inner(const OpenPgpError& e, F&& f) {
  using K = OpenPgpError::Kind;
  switch (e.kind) {
    // as<T>() is picked from `kind` alone, so kind and stored value have to be set together;
    // OpenPgpError::of is how encrypt.cc builds them.
    case K::KeyOperation: return f(e.as<KeyOperationError>());
    case K::KeyGeneration: return f(e.as<KeyGenerationError>());
    case K::KeyValidation: return f(e.as<KeyValidationError>());
    case K::KeyModification: return f(e.as<KeyModificationError>());
    case K::KeyCertification: return f(e.as<KeyCertificationError>());
    case K::Signing: return f(e.as<SigningError>());
    case K::Decryption: return f(e.as<DecryptionError>());
    case K::Encryption: return f(e.as<EncryptionError>());
    case K::Verification: return f(e.as<MessageVerificationError>());
    case K::Armor: return f(e.as<ArmorError>());
    case K::EncryptedMessage: return f(e.as<EncryptedMessageError>());
    case K::VerificationResultUtility: return f(e.as<SignatureBytesError>());
    case K::ForwardingTransform: return f(e.as<ForwardingTransformError>());
    case K::ForwardingInstance: return f(e.as<ForwardingInstanceError>());
    case K::ForwardingKeyGeneration: return f(e.as<ForwardingKeyGenerationError>());
  }
  // Keeps a return value on the path after the switch, for a kind that none of the cases lists.
  return f(e.as<KeyOperationError>());
}
// Indexed with int(kind), so the order has to follow the numeric values of OpenPgpError::Kind. An
// enumerator inserted in the middle shifts every later name unless it is inserted here at the same
// place.
constexpr const char* kTopNames[] = {"KeyOperation",     "KeyGeneration",    "KeyValidation",
                                     "KeyModification",  "KeyCertification", "Signing",
                                     "Decryption",       "Encryption",       "Verification",
                                     "Armor",            "EncryptedMessage", "VerificationResultUtility",
                                     "ForwardingTransform", "ForwardingInstance", "ForwardingKeyGeneration"};
}  // namespace

std::string OpenPgpError::inner_text() const {
  // An error without an inner value is allowed and has an empty text; visiting it would read a
  // value that is not there.
  if (!inner) return {};
  return visit_inner(*this, [](const auto& e) { return e.text(); });
}
// The identifier is added at this level only. The nested text() methods above do not add it, so it
// is not repeated at every layer.
std::string OpenPgpError::text() const { return std::string(kLibraryIdentifier) + ": " + inner_text(); }
std::string OpenPgpError::debug() const {
  // With no inner value just the variant name is printed, without brackets.
  if (!inner) return kTopNames[int(kind)];
  // Example: write_encrypted_message called with no key, recipient or passphrase gives
  // Encryption(MissingEncryptionTools).
  return std::string(kTopNames[int(kind)]) + "(" + visit_inner(*this, [](const auto& e) { return e.debug(); }) + ")";
}
Error OpenPgpError::to_error() const {
  // Needs an inner value, as there is no check here. The inner chain is complete before this level
  // is put on top, so a reader meets the prefixed text first, then the specific error, then its
  // causes.
  Error in = visit_inner(*this, [](const auto& e) { return e.to_error(); });
  return wrap(*this, std::move(in));
}

// ---- verification ----------------------------------------------------------------

std::string SignatureContextError::text() const {
  // `expected` is the context the verifier asked for and `found` the one in the signature;
  // `values` is used only when the signature has several.
  switch (kind) {
    case Kind::Required: return "Signature context is required but is not provided: " + expected;
    case Kind::Mismatch: return "Signature context " + found + " does not match the verification context: " + expected;
    case Kind::Multiple: {
      std::string list = "[";
      // The quotes are added by hand: the separator carries the opening quote, so two values give
      // ["a", "b"] and none gives []. The values themselves are not escaped.
      for (std::size_t i = 0; i < values.size(); ++i) list += (i ? ", \"" : "\"") + values[i] + "\"";
      return "Signature has multiple context notations: " + list + "]";
    }
    case Kind::UnexpectedCritical:
      // A critical context has to be understood by the verifier, so one that nobody asked for is
      // an error and not something to ignore.
      return "Signature contains a critical context " + found + ", but no matching verification context was provided";
  }
  return {};
}
std::string SignatureContextError::debug() const {
  switch (kind) {
    case Kind::Required: return "Required(" + q(expected) + ")";
    case Kind::Mismatch: return "Mismatch(" + q(found) + ", " + q(expected) + ")";
    case Kind::Multiple: {
      std::string list = "[";
      // q() supplies the quotes and also escapes the value, so the separator here is only the
      // comma.
      for (std::size_t i = 0; i < values.size(); ++i) list += (i ? ", " : "") + q(values[i]);
      return "Multiple(" + list + "])";
    }
    case Kind::UnexpectedCritical: return "UnexpectedCritical(" + q(found) + ")";
  }
  return {};
}
Error SignatureContextError::to_error() const { return leaf(*this); }

std::string VerificationInformation::debug() const {
  // Prints the size of the signature and not its bytes, which keeps the line short. The doubled
  // braces are fmt's way to write a literal brace.
  return fmt::format("VerificationInformation {{ key_id: {}, signature_creation_time: UnixTimestamp({}), signature: {} bytes }}",
                     q(key_id), signature_creation_time, signature.size());
}

std::string VerificationError::text() const {
  // Each kind adds its own opening and leaves the reason to `error`, so the kind can be told from
  // the start of the sentence.
  switch (kind) {
    case Kind::NotSigned: return "No signature found: " + error.text();
    case Kind::NoVerifier: return "No matching verification key found: " + error.text();
    case Kind::Failed: return "Signature verification failed: " + error.text();
    case Kind::BadContext: return "Signature context does not match the verification context: " + error.text();
    case Kind::RuntimeError: return "Runtime error: " + error.text();
  }
  return {};
}
std::string VerificationError::debug() const {
  // Indexed by int(kind), so the names must stay in the order of the enumerators, as with
  // kTopNames.
  static const char* names[] = {"NotSigned", "NoVerifier", "Failed", "BadContext", "RuntimeError"};
  std::string out = std::string(names[int(kind)]) + "(";
  // Signature details are optional and come first. With them the form is
  // Failed(VerificationInformation { ... }, CryptoError("...")), without them
  // Failed(CryptoError("...")).
  if (information) out += information->debug() + ", ";
  return out + "CryptoError(" + q(error.text()) + "))";
}
// `error` is part of the text and is not linked as a cause, so the chain ends here.
Error VerificationError::to_error() const { return leaf(*this); }

}  // namespace ostrel::openpgp
