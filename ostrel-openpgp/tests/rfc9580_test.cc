// Version 6 keys and signatures against the published sample data of the
// OpenPGP standard (neither gpg 2.2 nor sq 0.27 reads version 6), and the
// standard's passphrase-encrypted sample messages.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto.h"
#include "esk.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/keygen.h"
#include "ostrel/openpgp/message.h"
#include "ostrel/openpgp/sign.h"
#include "ostrel/openpgp/verify.h"
#include "test_util.h"

namespace ostrel::openpgp {
namespace {

using namespace testing_util;

// Fingerprints are compared as text, so these are the 64 lowercase hex digits (32 bytes) that
// to_string() gives. The key ID checks further down reuse the front of the primary's value.
constexpr std::string_view kPrimaryFingerprint = "cb186c4f0609a697e4d52dfa6c722b0c1f1e27c18a56708f6525ec27bad9acc9";
constexpr std::string_view kSubkeyFingerprint = "12c83f1e706f6308fe151a417743a1f033790e93e9978488d1db378da9930885";
// Key selection is asked about this fixed moment instead of the current time, so the outcome does
// not depend on the clock of the machine running the tests.
constexpr std::uint64_t kSignedAt = 0x6398a363;  // creation time of the sample signatures

TEST(V6Samples, CertificateParsesWithItsFingerprints) {
  auto key = import_public_key(read_bytes(testdata("v6_certificate.asc")), DataEncoding::Auto);
  // ASSERT stops the test here, so key is not dereferenced after a failed import. The streamed
  // message is evaluated only on failure, which is why error() may be named on a line that
  // normally holds a value.
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->version(), 6);
  EXPECT_EQ(key->fingerprint().to_string(), kPrimaryFingerprint);
  // A version 6 key ID is the leading 8 bytes of the fingerprint, here cb186c4f0609a697; version 4
  // takes the trailing 8 bytes instead.
  EXPECT_EQ(key->key_id().to_string(), kPrimaryFingerprint.substr(0, 16));
  ASSERT_EQ(key->cert().subkeys.size(), 1u);
  EXPECT_EQ(key->cert().subkeys[0].key.fingerprint().to_string(), kSubkeyFingerprint);
  EXPECT_EQ(key->cert().primary.pub.algorithm, pk::kEd25519);
  EXPECT_EQ(key->cert().subkeys[0].key.pub.algorithm, pk::kX25519);

  // Valid at the time of the sample signatures: direct-key self-signature,
  // signing primary, encryption subkey.
  const Profile& profile = *shared_default_profile();
  auto verification = select_verification_keys(key->cert(), kSignedAt, {}, SigningUse::Signing, profile);
  ASSERT_TRUE(verification) << verification.error().text();
  // Exactly one result, and the primary: the X25519 subkey can only encrypt, so it must not turn
  // up among the keys accepted for verifying.
  ASSERT_EQ(verification->size(), 1u);
  EXPECT_TRUE((*verification)[0].is_primary);
  auto encryption = select_encryption_key(key->cert(), kSignedAt, profile, 0);
  ASSERT_TRUE(encryption) << encryption.error().text();
  EXPECT_EQ(encryption->key->fingerprint().to_string(), kSubkeyFingerprint);

  // Re-serialised packets are the same bytes.
  auto again = export_public_key(*key, ExportForm::Binary);
  ASSERT_TRUE(again);
  auto original = unarmor(read_bytes(testdata("v6_certificate.asc")), std::nullopt);
  ASSERT_TRUE(original);
  // Both sides are binary packets with the armor removed, so armor headers and line lengths play
  // no part. A packet that was dropped, reordered or encoded with another length form would show
  // up here.
  EXPECT_EQ(*again, *original);
}

TEST(V6Samples, SecretKeyImportsUnlocked) {
  auto key = import_private_key(read_bytes(testdata("v6_secret_key.asc")), DataEncoding::Auto);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->fingerprint().to_string(), kPrimaryFingerprint);
  // Already unlocked, so the locked import refuses it.
  auto locked = import_and_unlock_private_key(read_bytes(testdata("v6_secret_key.asc")), base::as_bytes("x"),
                                              DataEncoding::Auto);
  ASSERT_FALSE(locked);
  // The error names the state of the key, not a bad passphrase: "x" is simply a value to pass,
  // since nothing in this sample is encrypted with one.
  EXPECT_EQ(locked.error().text(), "Unlocking an expected locked key failed: Primary key is already unlocked");
}

TEST(V6Samples, LockedKeyUnlocksWithArgon2AndOcb) {
  Bytes locked = read_bytes(testdata("v6_locked_secret_key.asc"));
  auto key = import_private_key(locked, DataEncoding::Auto);
  // This import takes no passphrase, so a locked key comes back as an error instead of a key
  // without usable secrets.
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "Key is locked");

  // Parsing at packet level needs no passphrase: the protection parameters stand in the clear
  // before the encrypted secret, so they can be checked while the key is still locked.
  auto cert = Certificate::parse(*unarmor(locked, std::nullopt));
  ASSERT_TRUE(cert);
  // 253 is the usage value for AEAD protection, which is why an AEAD mode is there to check on the
  // next line.
  EXPECT_EQ(cert->primary.protection.usage, 253);
  EXPECT_EQ(cert->primary.protection.aead_mode, aead::kOcb);
  EXPECT_EQ(cert->primary.protection.s2k.type, S2k::Type::Argon2);

  // The right passphrase with one letter added, so even a near miss has to fail.
  auto wrong = import_and_unlock_private_key(locked, base::as_bytes("correct horse battery stapler"), DataEncoding::Auto);
  ASSERT_FALSE(wrong);
  // Only the front of the message is fixed; the cause follows the colon. The key ID is the first
  // 16 digits of kPrimaryFingerprint.
  EXPECT_TRUE(wrong.error().text().starts_with("Failed to unlock private OpenPGP key with key id cb186c4f0609a697: "))
      << wrong.error().text();

  auto unlocked =
      import_and_unlock_private_key(locked, base::as_bytes("correct horse battery staple"), DataEncoding::Auto);
  ASSERT_TRUE(unlocked) << unlocked.error().text();
  auto plain = import_private_key(read_bytes(testdata("v6_secret_key.asc")), DataEncoding::Auto);
  ASSERT_TRUE(plain);
  // The locked and the plain sample hold the same key pair. Equal native material for primary and
  // subkey shows that unlocking recovered the real secrets of both, not merely that it reported no
  // error.
  EXPECT_TRUE(unlocked->cert().primary.material->native == plain->cert().primary.material->native);
  EXPECT_TRUE(unlocked->cert().subkeys[0].key.material->native == plain->cert().subkeys[0].key.material->native);
}

TEST(V6Samples, CleartextSignatureVerifies) {
  auto key = import_public_key(read_bytes(testdata("v6_certificate.asc")), DataEncoding::Auto);
  ASSERT_TRUE(key);
  Verifier v(shared_default_profile());
  // The verifier holds pointers, not copies, so the key must outlive it. The same goes for the
  // signer and the other verifiers below.
  v.verification_keys.push_back(&*key);
  auto out = verify_cleartext(v, read_text(testdata("v6_cleartext_signed.asc")));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->result.kind, VerificationResult::Kind::Success) << out->result.message;
  // Cleartext framing puts "- " before lines that start with a dash. The returned text has that
  // escape removed, so the list items read "- tofu" again.
  EXPECT_EQ(out->text, "What we need from the grocery store:\n\n- tofu\n- vegetables\n- noodles\n");
  ASSERT_TRUE(out->result.information);
  EXPECT_EQ(out->result.information->key_id, "cb186c4f0609a697");
  EXPECT_EQ(out->result.information->signature_creation_time, kSignedAt);

  std::string tampered = read_text(testdata("v6_cleartext_signed.asc"));
  // The replacement has the same length and changes one letter, so the message still parses and
  // only the signature check can fail. If the word were not found, replace() would throw on the
  // npos position.
  tampered.replace(tampered.find("noodles"), 7, "noodlez");
  auto bad = verify_cleartext(v, tampered);
  // A signature that does not match is still a value, with kind Failed. The error side is for
  // input that cannot be parsed, as in the next case, which has a header and text but no signature
  // block.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->result.kind, VerificationResult::Kind::Failed);
  EXPECT_TRUE(bad->result.message.starts_with("Raw signature verification failed: ")) << bad->result.message;

  auto broken = verify_cleartext(v, "-----BEGIN PGP SIGNED MESSAGE-----\n\ntext only\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(),
            "Failed to verify message: Failed to parse message: Malformed cleartext message: missing signature block");
}

TEST(V6Samples, InlineSignatureVerifiesAsDetachedOverTheLiteralText) {
  // The inline sample carries the same signature as the cleartext sample,
  // made over the literal data; read its packets and check that signature.
  auto key = import_public_key(read_bytes(testdata("v6_certificate.asc")), DataEncoding::Auto);
  ASSERT_TRUE(key);
  auto packets = read_packets(*unarmor(read_bytes(testdata("v6_inline_signed.asc")), std::nullopt));
  ASSERT_TRUE(packets);
  // One-pass signature, literal data, signature: the count is asserted because the lines below
  // index all three.
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_EQ((*packets)[0].tag, tag::kOnePassSignature);
  EXPECT_EQ((*packets)[1].tag, tag::kLiteralData);
  auto sig = SignaturePacket::parse((*packets)[2].body);
  ASSERT_TRUE(sig);
  const Bytes& literal = (*packets)[1].body;  // format, name length 0, date, text
  // Skips 1 byte of format, 1 byte of name length and 4 bytes of date, 6 in all. This holds only
  // while the name is empty. The signature covers the text alone, so leaving header bytes in would
  // make it fail. The span is a view into packets, which must stay alive.
  std::span<const std::uint8_t> text = std::span(literal).subspan(6);
  Verifier v(shared_default_profile());
  v.verification_keys.push_back(&*key);
  auto result = verify_signatures({*sig}, v, {SignedData{text, std::nullopt}});
  EXPECT_EQ(result.kind, VerificationResult::Kind::Success) << result.message;
}

TEST(V6Samples, OurSignaturesWithTheSampleKey) {
  auto key = import_private_key(read_bytes(testdata("v6_secret_key.asc")), DataEncoding::Auto);
  ASSERT_TRUE(key);
  // Verification below uses only the public half, as a recipient would.
  PublicKey pub = public_key_of(*key);
  Signer signer(shared_default_profile());
  signer.signing_keys.push_back(&*key);
  signer.context = SigningContext{"account.key-token.organization", true};
  auto sigs = make_detached_signatures(signer, base::as_bytes("data"));
  ASSERT_TRUE(sigs) << sigs.error().text();
  ASSERT_EQ(sigs->size(), 1u);
  const SignaturePacket& s = (*sigs)[0];
  EXPECT_EQ(s.version, 6);
  // Version 6 signatures are salted, and the salt length is fixed by the hash: 16 bytes for
  // SHA2-256, 32 for SHA2-512. The expected size is therefore looked up, not written as a
  // constant.
  EXPECT_EQ(s.salt.size(), signature_salt_length(s.hash_algorithm));
  std::vector<std::uint8_t> types;
  for (const auto& sp : s.hashed) types.push_back(sp.type);
  // Compares order as well as content. The signing context appears as the notation, and the issuer
  // is named by fingerprint, with no key ID subpacket among the hashed ones.
  EXPECT_EQ(types, (std::vector<std::uint8_t>{subpacket::kCreationTime, subpacket::kNotation, subpacket::kIssuerFingerprint}));
  // The last hashed subpacket is the issuer fingerprint, by the list just checked.
  EXPECT_TRUE(s.hashed.back().critical);

  Verifier v(shared_default_profile());
  v.verification_keys.push_back(&pub);
  // Uses the same context string as the signer above.
  v.verification_context = VerificationContext{"account.key-token.organization", true, std::nullopt};
  auto armored = write_detached_signatures(*sigs, false);
  ASSERT_TRUE(armored);
  std::string text(armored->begin(), armored->end());
  // An armor checksum is a line of its own starting with "=", while base64 padding ends a line, so
  // a newline followed by "=" finds only a checksum.
  EXPECT_EQ(text.find("\n="), std::string::npos) << "no checksum line for version 6 signatures";
  auto result = verify_detached(v, base::as_bytes("data"), *armored, DataEncoding::Auto);
  EXPECT_EQ(result.kind, VerificationResult::Kind::Success) << result.message;
}

TEST(V6Samples, GeneratedVersion6Key) {
  KeyGenerator gen(shared_default_profile());
  gen.user_ids = {"Six <six@example.org>", "Other <other@example.org>"};
  // One minute in the past, so the key already exists at the moment the selections below ask
  // about. OpenPGP stores times in 32 bits, hence the cast.
  gen.creation_time = std::uint32_t(local_time_now() - 60);
  auto key = generate_key_with(gen, KeyAlgorithms{6, pk::kEd25519, pk::kX25519, 0});
  ASSERT_TRUE(key) << key.error().text();
  const Certificate& c = key->cert();
  ASSERT_EQ(c.direct_signatures.size(), 1u);
  const SignaturePacket& direct = c.direct_signatures[0];
  EXPECT_EQ(direct.type, sigtype::kDirectKey);
  // For a version 6 key the preferences live in the direct-key signature. The loop below checks
  // the other half of this: user ID signatures do not repeat them.
  EXPECT_TRUE(direct.preferred_hash_algorithms().has_value());
  EXPECT_TRUE(direct.issuer_key_ids().empty());
  for (const auto& uid : c.user_ids) {
    ASSERT_EQ(uid.signatures.size(), 1u);
    EXPECT_FALSE(uid.signatures[0].preferred_hash_algorithms().has_value());
    EXPECT_TRUE(uid.signatures[0].hashed_notations().empty());
    EXPECT_TRUE(uid.signatures[0].find_hashed(subpacket::kIssuerFingerprint)->critical);
  }
  // Only the first entry of gen.user_ids is marked primary, so the order of that list matters.
  EXPECT_TRUE(c.user_ids[0].signatures[0].primary_user_id());
  EXPECT_FALSE(c.user_ids[1].signatures[0].primary_user_id());

  // Round trip through the armored export: no checksum line for version 6.
  auto armored = export_public_key(public_key_of(*key), ExportForm::Armored);
  ASSERT_TRUE(armored);
  std::string text(armored->begin(), armored->end());
  EXPECT_EQ(text.find("\n="), std::string::npos);
  auto pub = import_public_key(*armored, DataEncoding::Auto);
  ASSERT_TRUE(pub);
  const Profile& profile = *shared_default_profile();
  // Encryption is selected from the re-imported public key, signing from the generated key,
  // because only the latter still holds secret material.
  EXPECT_TRUE(select_encryption_key(pub->cert(), std::nullopt, profile, 0));
  EXPECT_TRUE(select_signing_key(key->cert(), local_time_now(), std::nullopt, SigningUse::Signing, profile));

  // The kind the system asks for needs post-quantum primitives this build does not have.
  gen.kind = KeyKind::PostQuantum;
  // generate_key works out the algorithms from gen.kind, where generate_key_with is handed them.
  // The same generator is reused, with only its kind changed.
  auto pq = generate_key(gen);
  ASSERT_FALSE(pq);
  EXPECT_TRUE(pq.error().text().starts_with("Failed to perpare primary key: ")) << pq.error().text();
}

// Version 6 keys carry no legacy Curve25519 forms: generation refuses them in
// either place, and still makes them in version 4 keys.
TEST(V6Samples, GenerationRefusesLegacyCurve25519) {
  struct Case {
    std::string_view name;
    KeyAlgorithms algorithms;
    std::string_view error;  // empty: the key is made
  };
  // The algorithms are given as key version, primary, subkey. BothLegacy expects the primary's
  // error, so the primary must be refused before the subkey is looked at. LegacyEncryptionPrimary
  // expects the curve to be the reason given, not that ECDH cannot sign.
  const Case cases[] = {
      {"LegacyPrimary", {6, pk::kEdDsaLegacy, pk::kX25519, 0},
       "Failed to perpare primary key: Invalid legacy usage in v6 for curve: Ed25519Legacy"},
      {"LegacySubkey", {6, pk::kEd25519, pk::kEcdh, 0},
       "Failed to generate subkey: Invalid legacy usage in v6 for curve: Curve25519Legacy"},
      {"BothLegacy", {6, pk::kEdDsaLegacy, pk::kEcdh, 0},
       "Failed to perpare primary key: Invalid legacy usage in v6 for curve: Ed25519Legacy"},
      {"LegacyEncryptionPrimary", {6, pk::kEcdh, pk::kX25519, 0},
       "Failed to perpare primary key: Invalid legacy usage in v6 for curve: Curve25519Legacy"},
      {"Version4Legacy", {4, pk::kEdDsaLegacy, pk::kEcdh, 0}, ""},
      {"Version6Native", {6, pk::kEd25519, pk::kX25519, 0}, ""},
  };
  KeyGenerator gen(shared_default_profile());
  gen.user_ids = {"Six <six@example.org>"};
  gen.creation_time = std::uint32_t(local_time_now() - 60);
  for (const auto& c : cases) {
    auto key = generate_key_with(gen, c.algorithms);
    if (c.error.empty()) {
      // EXPECT lets the remaining cases run after a failure here, while the ASSERT below ends the
      // whole test, because key.error() may only be read when there is an error.
      EXPECT_TRUE(key) << c.name << ": " << key.error().text();
      continue;
    }
    ASSERT_FALSE(key) << c.name;
    // Compared letter for letter, so a change to the library's wording has to be made in this
    // table too.
    EXPECT_EQ(key.error().text(), c.error) << c.name;
    // The same error seen as an OpenPgpError carries the library prefix in front of the unchanged
    // text.
    EXPECT_EQ(OpenPgpError::of(key.error()).text(), "ostrel-openpgp: " + std::string(c.error)) << c.name;
  }
}


// The three passphrase samples: a version 6 SKESK (AES-128, iterated and
// salted SHA2-256 S2K) and a SEIPD version 2 packet, one per AEAD mode, each
// holding "Hello, world!" under the passphrase "password". The session key
// the SKESK yields is the one the sample states.
struct PassphraseSample {
  std::string_view name;
  std::string_view file;
  std::uint8_t aead_mode;
  // 32 hex digits, so 16 bytes: the size of an AES-128 key.
  std::string_view session_key;  // hex
};

// GoogleTest finds this through the parameter's namespace and shows the name in its output;
// without it, the struct would be printed as raw bytes.
void PrintTo(const PassphraseSample& c, std::ostream* os) { *os << c.name; }

const PassphraseSample kPassphraseSamples[] = {
    {"Eax", "v6_skesk_eax_message.asc", aead::kEax, "3881bafe985412459b86c36f98cb9a5e"},
    {"Ocb", "v6_skesk_ocb_message.asc", aead::kOcb, "28e79ab82397d3c63de24ac217d7b791"},
    {"Gcm", "v6_skesk_gcm_message.asc", aead::kGcm, "1936fc8568980274bb900d8319360c77"},
};

// Has no state of its own; it only ties the parameter type to the tests.
class PassphraseSamples : public testing::TestWithParam<PassphraseSample> {};

TEST_P(PassphraseSamples, OpenWithThePassphrase) {
  const PassphraseSample& sample = GetParam();
  Bytes armored = read_bytes(testdata(sample.file));

  // The session key out of the SKESK, and the SEIPD opened with it.
  auto binary = unarmor(armored, std::nullopt);
  ASSERT_TRUE(binary) << binary.error().text();
  auto packets = read_packets(*binary);
  ASSERT_TRUE(packets) << packets.error().message();
  ASSERT_EQ(packets->size(), 2u);
  ASSERT_EQ((*packets)[0].tag, tag::kSkesk);
  ASSERT_EQ((*packets)[1].tag, tag::kSeipd);
  auto skesk = SkeskPacket::parse((*packets)[0].body);
  ASSERT_TRUE(skesk) << skesk.error().message();
  EXPECT_EQ(skesk->version, 6);
  EXPECT_EQ(skesk->symmetric, sym::kAes128);
  EXPECT_EQ(skesk->aead_mode, sample.aead_mode);
  // The nonce length depends on the mode: 16 bytes for EAX, 15 for OCB, 12 for GCM. A fixed size
  // would fit only one of the samples.
  EXPECT_EQ(skesk->iv.size(), aead_nonce_length(sample.aead_mode));
  auto key = decrypt_skesk(*skesk, base::as_bytes("password"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->version, SessionKey::Version::V6);
  // Checking the session key before opening the data separates a fault in passphrase handling from
  // one in decrypting the SEIPD packet.
  EXPECT_EQ(base::hex_encode(key->key.span()), sample.session_key);
  auto inner = open_seipd((*packets)[1].body, *key, kDefaultOpenLimit);
  ASSERT_TRUE(inner) << inner.error().message();
  auto inner_packets = read_packets(inner->span());
  ASSERT_TRUE(inner_packets) << inner_packets.error().message();
  ASSERT_EQ(inner_packets->size(), 2u);  // literal data, then padding
  EXPECT_EQ((*inner_packets)[0].tag, tag::kLiteralData);
  EXPECT_EQ((*inner_packets)[1].tag, tag::kPadding);

  // The whole message through the decryptor.
  Decryptor d(shared_default_profile());
  d.passphrases.push_back(base::SecretBytes::from_string("password"));
  // Takes the armored bytes and does by itself the steps walked through above, from removing the
  // armor to reading the literal data.
  auto out = decrypt(d, armored, DataEncoding::Auto);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->plaintext.view(), "Hello, world!");
  // A message without a signature still decrypts; the missing signature is reported in the
  // verification result, not as an error.
  EXPECT_EQ(out->verification.kind, VerificationResult::Kind::NotSigned);

  // The stated session key opens the message without the passphrase.
  Decryptor by_key(shared_default_profile());
  auto raw = base::hex_decode(sample.session_key);
  ASSERT_TRUE(raw);
  // No passphrase is set on this decryptor, so the plaintext can only come by way of the session
  // key. The cipher has to fit the 16 bytes decoded above.
  by_key.session_key = SessionKey{SessionKey::Version::V6, sym::kAes128, base::SecretBytes(*raw)};
  auto again = decrypt(by_key, armored, DataEncoding::Auto);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->plaintext.view(), "Hello, world!");

  // Another passphrase opens nothing.
  Decryptor wrong(shared_default_profile());
  // Differs from the right passphrase only in the case of its first letter.
  wrong.passphrases.push_back(base::SecretBytes::from_string("Password"));
  auto refused = decrypt(wrong, armored, DataEncoding::Auto);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("ostrel-openpgp: Failed to decrypt any session key: "))
      << refused.error().text();
}

// Runs the test once for each sample and uses the sample's name as suffix, as in
// Published/PassphraseSamples.OpenWithThePassphrase/Eax. Names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Published, PassphraseSamples, testing::ValuesIn(kPassphraseSamples),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ostrel::openpgp
