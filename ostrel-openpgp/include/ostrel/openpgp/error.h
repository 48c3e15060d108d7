// The error family of the OpenPGP layer.
//
// Every failure of the layer is a value of one of these enumerations. Each
// enumeration is a struct with a `Kind` (the variant, named as the code
// names it) and the values its variants carry; the fields a variant does not
// use stay empty. Every error offers:
//   text()     its display text, with carried errors written into it;
//   debug()    the variant name followed by its carried values;
//   to_error() a base::Error tagged with the value, whose cause chain is the
//              cause the variant reports (some variants are transparent and
//              report the cause of the error they carry).
// Inner errors are held in shared immutable boxes, so errors copy cheaply.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "ostrel/openpgp/types.h"

namespace ostrel::openpgp {

// The fixed short name that prefixes every top-level error text.
inline constexpr std::string_view kLibraryIdentifier = "ostrel-openpgp";

template <class T, class E>
using Expected = std::expected<T, E>;

template <class T>
using Box = std::shared_ptr<const T>;
template <class T>
Box<T> box(T value) {
  return std::make_shared<const T>(std::move(value));
}

// An error value of the underlying implementation (packet parsing, the
// cryptographic library, I/O); shown with its own text.
struct ImplError {
  std::string message;
  std::string text() const { return message; }
  std::string debug() const;
  base::Error to_error() const;
};

// How a recipient or a wanted key is named.
struct KeyIdentifier {
  enum class Kind { KeyId, Fingerprint, Both, Wildcard };
  Kind kind = Kind::Wildcard;
  openpgp::KeyId key_id;
  openpgp::Fingerprint fingerprint;

  static KeyIdentifier of_key_id(openpgp::KeyId id) { return {Kind::KeyId, id, {}}; }
  static KeyIdentifier of_fingerprint(openpgp::Fingerprint fp) { return {Kind::Fingerprint, {}, std::move(fp)}; }
  static KeyIdentifier both(openpgp::KeyId id, openpgp::Fingerprint fp) { return {Kind::Both, id, std::move(fp)}; }
  static KeyIdentifier wildcard() { return {}; }
  // Whether this identifier names the key with `id` and `fp`.
  bool matches(const openpgp::KeyId& id, const openpgp::Fingerprint& fp) const;
  std::string to_string() const;
  std::string debug() const;
};

// "[" + element texts joined by ", " + "]".
template <class T>
std::string list_text(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].text();
  }
  return out + "]";
}
template <class T>
std::string list_debug(const std::vector<T>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].debug();
  }
  return out + "]";
}

struct SignatureValidityError {
  enum class Kind {
    NoCreationTime,
    InvalidMessageSignatureType,
    NoHash,
    HashComputation,
    Verification,
    InvalidHash,
    ConfigAccess,
    FutureSignature,
    Expired,
    SignatureOlderThanKey,
    CriticalNotation,
    MissingCrossSignature,
  };
  Kind kind = Kind::NoCreationTime;
  std::uint8_t value = 0;  // signature type or hash algorithm
  std::uint64_t date = 0, creation = 0, expiration = 0;  // also signature_date (date) and key_date (creation)
  std::string name;                                      // CriticalNotation
  ImplError impl;                                        // HashComputation, Verification
  KeyId key_id;                                          // MissingCrossSignature
  bool message_type_unreadable = false;                  // InvalidMessageSignatureType of an unreadable signature

  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct SelfCertificationError;
struct SignaturePacket;  // packet.h

struct SelfCertificationError {
  enum class Kind { NoSelfCertification, NoIdentity, InvalidSignature, Revoked, ExpiredKey, FutureKey };
  Kind kind = Kind::NoSelfCertification;
  std::vector<SignatureValidityError> signature_errors;  // NoSelfCertification
  std::vector<SelfCertificationError> identity_errors;   // NoIdentity
  std::optional<SignatureValidityError> signature;       // InvalidSignature
  std::shared_ptr<const SignaturePacket> revocation;    // Revoked: the signature concerned
  std::uint64_t date = 0, creation = 0, expiration = 0;  // ExpiredKey, FutureKey

  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct KeyRequirementError {
  enum class Kind {
    WeakAlgorithm,
    WeakRsaAlgorithm,
    WeakEccAlgorithm,
    MixedLegacyAlgorithms,
    InvalidSigningKeyFlags,
    InvalidEncryptionKeyFlags,
    InvalidUsageAlgorithm,
    UnsupportedAlgorithm,
  };
  Kind kind = Kind::UnsupportedAlgorithm;
  std::uint8_t algorithm = 0;
  std::size_t bits = 0, required = 0;
  Curve curve;
  std::uint8_t flags = 0;

  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct KeyValidationError {
  enum class Kind {
    KeySelfCertification,
    PrimaryRequirement,
    SubkeyRequirement,
    NoMatch,
    NoMatchDecryption,
    NoMatchList,
    NoEncryptionKey,
    NoVerificationKeys,
    NoDecryptionKeys,
    NoSigningKey,
    NoSecretKeyMaterial,
  };
  Kind kind = Kind::NoSigningKey;
  Box<SelfCertificationError> self_certification;   // KeySelfCertification
  KeyId key_id;                                     // the key (or primary key) concerned
  std::optional<KeyRequirementError> requirement;   // PrimaryRequirement, SubkeyRequirement
  KeyId wanted;                                     // NoMatch
  KeyIdentifier wanted_identifier;                  // NoMatchDecryption; the key's identifier in NoMatchList
  std::vector<KeyIdentifier> wanted_list;           // NoMatchList
  std::vector<KeyValidationError> errors;           // NoEncryptionKey ... NoSigningKey

  static KeyValidationError of(SelfCertificationError e) {
    KeyValidationError v;
    v.kind = Kind::KeySelfCertification;
    v.self_certification = box(std::move(e));
    return v;
  }
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct LockError {
  enum class Kind { PrimaryKeyUnlocked, SubkeyUnlocked, NoPublicSubkeys };
  Kind kind = Kind::PrimaryKeyUnlocked;
  KeyId key_id;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct PublicPartsError {
  enum class Kind { ValidatePublicPartsOnLocked, PublicParamsConversionFailed, ValidatePublicPartsFailed, NoSigningKey };
  Kind kind = Kind::ValidatePublicPartsFailed;
  ImplError impl;
  Box<KeyValidationError> key_validation;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct KeyOperationError {
  enum class Kind {
    Lock,
    Unlock,
    Encode,
    Decode,
    DecodeNotFound,
    DecodeMultipleKeys,
    Locked,
    ExpectLocked,
    ValidatePublicParts,
    KeyValidation,
  };
  Kind kind = Kind::Decode;
  KeyId key_id;
  ImplError impl;
  std::optional<LockError> lock;
  std::optional<PublicPartsError> public_parts;
  Box<KeyValidationError> key_validation;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct UserIdError {
  enum class Kind { InvalidUserId, InvalidCharacters };
  Kind kind = Kind::InvalidUserId;
  std::string user_id;
  ImplError impl;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct HashSelectionError {
  enum class Kind { PrimaryCertification, HashAlgorithm };
  Kind kind = Kind::HashAlgorithm;
  Box<SelfCertificationError> certification;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct OpenPgpError;

struct SigningError {
  enum class Kind {
    DataMode,
    Serialize,
    KeySelection,
    InvalidKeyVersion,
    HashAlgorithm,
    Sign,
    InvalidInputData,
    InvalidInputDataLineEnding,
    Unexpected,
    NotAllDataRead,
  };
  Kind kind = Kind::Sign;
  ImplError impl;  // also the text-decoding and I/O errors
  Box<KeyValidationError> key_validation;
  std::optional<HashSelectionError> hash_selection;
  Box<OpenPgpError> unexpected;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct KeyGenerationError {
  enum class Kind { NoUserId, InvalidUserId, SubkeyGeneration, PrimaryKeyPreparation, Generation, Signing, InvalidState };
  Kind kind = Kind::Generation;
  std::optional<UserIdError> user_id;
  ImplError impl;  // also the InvalidState text
  Box<SigningError> signing;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct KeyModificationError {
  enum class Kind { InvalidUserId, Signing, SubkeyCertification, SubkeyModification, PrimaryKeyModification, KeyValidation };
  Kind kind = Kind::SubkeyModification;
  std::optional<UserIdError> user_id;
  Box<SigningError> signing;
  Box<SelfCertificationError> certification;
  ImplError impl;
  Box<KeyValidationError> key_validation;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct KeyCertificationError {
  enum class Kind {
    TooManyUserIds,
    NoUserId,
    InvalidUserId,
    EmailMismatch,
    UserIdSelfCertification,
    CertifierUserId,
    CertificationKeySelection,
    VerificationKeySelection,
    Signing,
    NoValidCertification,
  };
  Kind kind = Kind::NoUserId;
  std::string email;
  Box<SelfCertificationError> certification;
  Box<KeyValidationError> key_validation;
  Box<SigningError> signing;
  std::vector<SignatureValidityError> errors;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct ArmorError {
  enum class Kind { DecodeHeader, DecodeWrongHeader, Decode, Encode };
  Kind kind = Kind::DecodeHeader;
  std::string found;     // DecodeWrongHeader: the label found
  std::string expected;  // DecodeWrongHeader: the label expected
  ImplError impl;        // Decode (I/O), Encode
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct MessageProcessingError {
  enum class Kind { MessageParsing, Encrypted, Decompression, Compression, TextSanitization, Read, Unarmor, NotFullyRead };
  Kind kind = Kind::MessageParsing;
  ImplError impl;  // implementation, normalisation and I/O errors
  std::optional<ArmorError> armor;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct MessageVerificationError {
  MessageProcessingError inner;  // the single variant MessageProcessing
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct EncryptionError {
  enum class Kind {
    EncryptionKeySelection,
    SigningKeySelection,
    PkeskEncryption,
    KeyPacketEncryptionNoAlgorithm,
    SkeskEncryption,
    DataEncryption,
    Signing,
    NotSupported,
    MissingEncryptionTools,
    DetachedSignature,
    Unexpected,
  };
  Kind kind = Kind::DataEncryption;
  Box<KeyValidationError> key_validation;
  ImplError impl;  // also the NotSupported text
  Box<SigningError> signing;
  std::optional<ArmorError> armor;
  Box<OpenPgpError> unexpected;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct PkeskDecryptionError {
  enum class Kind { Pkesk, LockedKey, InvalidPkesk };
  Kind kind = Kind::Pkesk;
  ImplError impl;
  std::uint8_t version = 0;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct DecryptionError {
  enum class Kind {
    LockedKey,
    UnexpectedPlaintext,
    NoEncryption,
    MessageProcessing,
    PkeskDecryption,
    SkeskDecryption,
    SinglePkeskDecryption,
    PkeskNoIssuer,
    PkeskNoMatchingKey,
    SessionKeyDecryption,
    InvalidSessionKey,
    KeySelection,
    NoKeyPackets,
    MaxS2KTrialsPerPassphraseExceeded,
    NoPassphraseForSkesk,
    Unexpected,
  };
  Kind kind = Kind::NoKeyPackets;
  std::optional<MessageProcessingError> processing;
  KeyIdentifier identifier;
  std::vector<DecryptionError> errors;
  ImplError impl;
  std::optional<PkeskDecryptionError> pkesk;
  Box<KeyValidationError> key_validation;
  Box<OpenPgpError> unexpected;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct EncryptedMessageError {
  enum class Kind { ParseSplit, NonExpectedPacketSplit, Armor };
  Kind kind = Kind::ParseSplit;
  ImplError impl;
  std::optional<ArmorError> armor;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct SignatureBytesError {
  ImplError impl;  // the single variant SignatureBytes
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct ForwardingTransformError {
  enum class Kind { VersionMismatch, AlgorithmMismatch, Parsing, NoPkeskFound, MultiplePkesks, NoMatchingInstance, Encode, ProxyTransform };
  Kind kind = Kind::Parsing;
  std::uint8_t value = 0;  // PKESK version or algorithm
  KeyId key_id;
  ImplError impl;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct ForwardingInstanceError {
  enum class Kind { UnsupportedForwarderKeyVersion, UnsupportedForwardeeKeyVersion };
  Kind kind = Kind::UnsupportedForwarderKeyVersion;
  std::optional<std::uint8_t> version;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct ForwardingKeyValidationError {
  enum class Kind { KeyValidation, SubKeyNoMatchingAlgorithm, SubKeyUnsupportedKeyVersion };
  Kind kind = Kind::KeyValidation;
  Box<KeyValidationError> key_validation;
  std::uint8_t algorithm = 0;
  std::optional<std::uint8_t> version;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

struct ForwardingKeyGenerationError {
  enum class Kind {
    VersionMismatch,
    UnableToGetTime,
    NoUserId,
    KeyValidation,
    SubKeyValidation,
    NoSubkeys,
    UnforwardableSubKey,
    GenerationSubkey,
    GenerationPrimary,
    ProxyParamGeneration,
    UserId,
    Instance,
  };
  Kind kind = Kind::NoUserId;
  std::uint8_t version = 0;
  std::optional<ForwardingKeyValidationError> validation;
  std::vector<ForwardingKeyValidationError> validations;
  KeyId key_id;
  Box<KeyGenerationError> generation;
  ImplError impl;
  std::optional<UserIdError> user_id;
  std::optional<ForwardingInstanceError> instance;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

// The top-level error: the library identifier, ": " and the inner text.
struct OpenPgpError {
  enum class Kind {
    KeyOperation,
    KeyGeneration,
    KeyValidation,
    KeyModification,
    KeyCertification,
    Signing,
    Decryption,
    Encryption,
    Verification,
    Armor,
    EncryptedMessage,
    VerificationResultUtility,
    ForwardingTransform,
    ForwardingInstance,
    ForwardingKeyGeneration,
  };
  Kind kind = Kind::KeyOperation;
  std::shared_ptr<const void> inner;  // the family error of `kind`

  template <class T>
  const T& as() const {
    return *static_cast<const T*>(inner.get());
  }
  static OpenPgpError of(KeyOperationError e) { return make(Kind::KeyOperation, std::move(e)); }
  static OpenPgpError of(KeyGenerationError e) { return make(Kind::KeyGeneration, std::move(e)); }
  static OpenPgpError of(KeyValidationError e) { return make(Kind::KeyValidation, std::move(e)); }
  static OpenPgpError of(KeyModificationError e) { return make(Kind::KeyModification, std::move(e)); }
  static OpenPgpError of(KeyCertificationError e) { return make(Kind::KeyCertification, std::move(e)); }
  static OpenPgpError of(SigningError e) { return make(Kind::Signing, std::move(e)); }
  static OpenPgpError of(DecryptionError e) { return make(Kind::Decryption, std::move(e)); }
  static OpenPgpError of(EncryptionError e) { return make(Kind::Encryption, std::move(e)); }
  static OpenPgpError of(MessageVerificationError e) { return make(Kind::Verification, std::move(e)); }
  static OpenPgpError of(ArmorError e) { return make(Kind::Armor, std::move(e)); }
  static OpenPgpError of(EncryptedMessageError e) { return make(Kind::EncryptedMessage, std::move(e)); }
  static OpenPgpError of(SignatureBytesError e) { return make(Kind::VerificationResultUtility, std::move(e)); }
  static OpenPgpError of(ForwardingTransformError e) { return make(Kind::ForwardingTransform, std::move(e)); }
  static OpenPgpError of(ForwardingInstanceError e) { return make(Kind::ForwardingInstance, std::move(e)); }
  static OpenPgpError of(ForwardingKeyGenerationError e) { return make(Kind::ForwardingKeyGeneration, std::move(e)); }

  std::string inner_text() const;
  std::string text() const;
  std::string debug() const;
  // Tagged OpenPgpError, with the inner error as its cause.
  base::Error to_error() const;

 private:
  template <class T>
  static OpenPgpError make(Kind k, T e) {
    OpenPgpError out;
    out.kind = k;
    out.inner = std::make_shared<const T>(std::move(e));
    return out;
  }
};

struct SignatureContextError {
  enum class Kind { Required, Mismatch, Multiple, UnexpectedCritical };
  Kind kind = Kind::Required;
  std::string expected;  // display form of the VerificationContext
  std::string found;     // the context found
  std::vector<std::string> values;  // Multiple
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

// A one-field error with a message text, shown as that text.
struct CryptoInfoError {
  std::string message;
  std::string text() const { return message; }
};

// An error wrapper shown as its inner message.
struct CryptoError {
  CryptoInfoError inner;
  std::string text() const { return inner.text(); }
};

// Identifies the signature a verification examined.
struct VerificationInformation {
  std::string key_id;  // 16 hex digits, or empty when unknown
  std::uint64_t signature_creation_time = 0;
  Bytes signature;  // the signature packet, serialized
  std::string debug() const;
};

struct VerificationError {
  enum class Kind { NotSigned, NoVerifier, Failed, BadContext, RuntimeError };
  Kind kind = Kind::NotSigned;
  std::optional<VerificationInformation> information;  // Failed, BadContext
  CryptoError error;
  std::string text() const;
  std::string debug() const;
  base::Error to_error() const;
};

}  // namespace ostrel::openpgp
