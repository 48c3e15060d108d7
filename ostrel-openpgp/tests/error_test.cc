// Texts and causes of the error family.
#include "ostrel/openpgp/error.h"

#include <gtest/gtest.h>

namespace ostrel::openpgp {
namespace {

KeyId id(std::uint8_t b) {
  KeyId k;
  k.bytes.fill(b);
  return k;
}

TEST(ErrorTexts, EdgeCases) {
  KeyOperationError multiple{KeyOperationError::Kind::DecodeMultipleKeys};
  EXPECT_EQ(OpenPgpError::of(multiple).text(), "ostrel-openpgp: Multiple keys found in the input");
  EXPECT_EQ(OpenPgpError::of(KeyOperationError{KeyOperationError::Kind::Locked}).text(), "ostrel-openpgp: Key is locked");

  KeyValidationError no_signing;
  no_signing.kind = KeyValidationError::Kind::NoSigningKey;
  no_signing.key_id = id(0xAB);
  EXPECT_EQ(no_signing.text(), "No valid signing key found in key with primary key-id abababababababab: []");

  SelfCertificationError revoked;
  revoked.kind = SelfCertificationError::Kind::Revoked;
  auto as_validation = KeyValidationError::of(revoked);
  EXPECT_EQ(as_validation.text(), "Latest user self-certification signature is revoked");
  KeyOperationError op;
  op.kind = KeyOperationError::Kind::KeyValidation;
  op.key_validation = box(as_validation);
  EXPECT_EQ(op.text(), "Latest user self-certification signature is revoked");

  SigningError hash;
  hash.kind = SigningError::Kind::HashAlgorithm;
  hash.hash_selection = HashSelectionError{HashSelectionError::Kind::HashAlgorithm};
  EXPECT_EQ(hash.text(), "Failed to select hash algorithm");

  PublicPartsError conversion;
  conversion.kind = PublicPartsError::Kind::PublicParamsConversionFailed;
  conversion.impl.message = "inner detail";
  EXPECT_EQ(conversion.text(), "Failed to compute public parameters from secret parameters");
  auto conversion_error = conversion.to_error();
  ASSERT_NE(conversion_error.cause(), nullptr);
  EXPECT_EQ(conversion_error.cause()->message(), "inner detail");

  Fingerprint fp{4, Bytes(20, 0x01)};
  EXPECT_EQ(KeyIdentifier::both(id(0x02), fp).to_string(),
            "0202020202020202 (0101010101010101010101010101010101010101)");
  EXPECT_EQ(KeyIdentifier::wildcard().to_string(), "Wildcard");

  DecryptionError single;
  single.kind = DecryptionError::Kind::SinglePkeskDecryption;
  single.pkesk = PkeskDecryptionError{PkeskDecryptionError::Kind::LockedKey};
  EXPECT_EQ(single.text(), "Unexpected locked key");
  EXPECT_EQ(DecryptionError{DecryptionError::Kind::LockedKey}.text(), "Unexpected locked key");
}

TEST(ErrorTexts, CausesFollowTheTables) {
  // The top-level error reports its inner error as cause; a transparent
  // variant reports the cause of what it carries.
  SignatureValidityError v;
  v.kind = SignatureValidityError::Kind::Verification;
  v.impl.message = "bad signature";
  SelfCertificationError sc;
  sc.kind = SelfCertificationError::Kind::InvalidSignature;
  sc.signature = v;
  KeyValidationError kv = KeyValidationError::of(sc);
  SigningError se;
  se.kind = SigningError::Kind::KeySelection;
  se.key_validation = box(kv);
  base::Error e = OpenPgpError::of(se).to_error();
  EXPECT_EQ(e.message(),
            "ostrel-openpgp: Failed to select signing key: Invalid self-certification signature: Raw signature "
            "verification failed: bad signature");
  std::vector<std::string> chain = e.cause_messages();
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0], "Failed to select signing key: Invalid self-certification signature: Raw signature verification failed: bad signature");
  EXPECT_EQ(chain[1], "Invalid self-certification signature: Raw signature verification failed: bad signature");
  EXPECT_EQ(chain[2], "Raw signature verification failed: bad signature");
  EXPECT_EQ(chain[3], "bad signature");
  EXPECT_TRUE(e.is<OpenPgpError>());
  EXPECT_TRUE(e.is<SigningError>());

  ArmorError wrong{ArmorError::Kind::DecodeWrongHeader, "PGP MESSAGE", "PGP SIGNATURE"};
  EXPECT_EQ(wrong.to_error().cause(), nullptr);
  EXPECT_EQ(wrong.debug(), "DecodeWrongHeader(\"PGP MESSAGE\", \"PGP SIGNATURE\")");
}

TEST(ErrorTexts, VerificationFamily) {
  SignatureContextError multiple;
  multiple.kind = SignatureContextError::Kind::Multiple;
  multiple.values = {"a", "b"};
  EXPECT_EQ(multiple.text(), "Signature has multiple context notations: [\"a\", \"b\"]");
  VerificationError failed;
  failed.kind = VerificationError::Kind::BadContext;
  failed.error.inner.message = multiple.text();
  EXPECT_EQ(failed.text(),
            "Signature context does not match the verification context: Signature has multiple context notations: "
            "[\"a\", \"b\"]");
  MessageVerificationError mv{MessageProcessingError{MessageProcessingError::Kind::NotFullyRead}};
  EXPECT_EQ(OpenPgpError::of(mv).text(), "ostrel-openpgp: Failed to verify message: Message is not fully read for verification");
  SignatureValidityError expired;
  expired.kind = SignatureValidityError::Kind::Expired;
  expired.date = 3;
  expired.creation = 1;
  expired.expiration = 2;
  EXPECT_EQ(expired.debug(), "Expired { date: 3, creation: 1, expiration: 2 }");
}

// Matching a key (its key ID and fingerprint) against each form of identifier.
TEST(KeyIdentifierMatching, EachForm) {
  const Fingerprint fp{4, Bytes(20, 0x01)};
  const Fingerprint other_fp{4, Bytes(20, 0x03)};
  const Fingerprint v6_same_bytes{6, Bytes(20, 0x01)};
  struct Case {
    std::string_view name;
    KeyIdentifier wanted;
    bool matches;
  };
  const Case cases[] = {
      {"KeyIdEqual", KeyIdentifier::of_key_id(id(0x02)), true},
      {"KeyIdOther", KeyIdentifier::of_key_id(id(0x04)), false},
      {"FingerprintEqual", KeyIdentifier::of_fingerprint(fp), true},
      {"FingerprintOther", KeyIdentifier::of_fingerprint(other_fp), false},
      {"FingerprintOtherVersion", KeyIdentifier::of_fingerprint(v6_same_bytes), false},
      {"BothEqual", KeyIdentifier::both(id(0x02), fp), true},
      {"BothOnlyKeyIdEqual", KeyIdentifier::both(id(0x02), other_fp), false},
      {"BothOnlyFingerprintEqual", KeyIdentifier::both(id(0x04), fp), false},
      {"Wildcard", KeyIdentifier::wildcard(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wanted.matches(id(0x02), fp), c.matches) << c.name;
}

}  // namespace
}  // namespace ostrel::openpgp
