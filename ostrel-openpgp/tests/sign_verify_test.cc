// Signing (hash choice, subpackets, notations) and verification (checks,
// contexts, the choice among several signatures).
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "key_builder.h"
#include "ostrel/openpgp/sign.h"
#include "ostrel/openpgp/verify.h"

namespace ostrel::openpgp {
namespace {

using namespace testing_util;

constexpr std::uint32_t T = 1700000000;
const std::string kCtx = std::string(context_notation_name());
const Bytes kData = {'d', 'a', 't', 'a'};

Subpacket prefs(std::vector<std::uint8_t> hashes) { return Subpacket{subpacket::kPreferredHash, false, std::move(hashes)}; }

TEST(Notations, Names) {
  EXPECT_EQ(context_notation_name().size(), 17u);
  EXPECT_EQ(salt_notation_name().size(), 28u);
}

struct HashCase {
  std::string_view name;
  std::uint8_t algorithm;
  std::optional<Curve> curve;
  std::optional<std::vector<std::uint8_t>> preferences;
  std::uint8_t want;
  std::size_t salt;
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class HashChoice : public testing::TestWithParam<HashCase> {};

TEST_P(HashChoice, PerKeyAndSaltLength) {
  const auto& c = GetParam();
  KeyBuilder b(new_part(4, c.algorithm, T, 2048, c.curve));
  std::vector<Subpacket> extra;
  if (c.preferences) extra.push_back(prefs(*c.preferences));
  b.user_id("u", T, extra);
  PrivateKey key = b.private_key();
  Signer s(shared_default_profile());
  s.signing_time = T + 10;
  s.signing_keys.push_back(&key);
  auto sigs = make_detached_signatures(s, kData);
  ASSERT_TRUE(sigs) << sigs.error().text();
  EXPECT_EQ((*sigs)[0].hash_algorithm, c.want);
  auto notes = (*sigs)[0].hashed_notations();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name_text(), salt_notation_name());
  EXPECT_EQ(notes[0].value.size(), c.salt);
  EXPECT_FALSE(notes[0].human_readable);
  EXPECT_FALSE(notes[0].critical);
}

const HashCase kHashes[] = {
    {"PrefersSha512", pk::kEdDsaLegacy, std::nullopt, std::vector<std::uint8_t>{hash::kSha512}, hash::kSha512, 32},
    {"PrefersSha256AndSha3", pk::kEdDsaLegacy, std::nullopt, std::vector<std::uint8_t>{hash::kSha256, hash::kSha3_256},
     hash::kSha256, 16},
    {"NoPreferencesEd25519", pk::kEdDsaLegacy, std::nullopt, std::nullopt, hash::kSha512, 32},
    {"NoPreferencesRsa", pk::kRsaEncryptSign, std::nullopt, std::nullopt, hash::kSha512, 32},
    {"P384PrefersOnlySha256", pk::kEcdsa, Curve::p384(), std::vector<std::uint8_t>{hash::kSha256}, hash::kSha512, 32},
    {"P384PrefersSha384", pk::kEcdsa, Curve::p384(), std::vector<std::uint8_t>{hash::kSha384}, hash::kSha512, 32},
};
INSTANTIATE_TEST_SUITE_P(All, HashChoice, testing::ValuesIn(kHashes), [](const auto& i) { return std::string(i.param.name); });

TEST(SaltNotation, LengthFollowsTheHash) {
  KeyPart k = new_part(4, pk::kEdDsaLegacy, T);
  for (auto [h, n] : {std::pair{hash::kSha256, 16}, {hash::kSha384, 24}, {hash::kSha512, 32}, {hash::kSha224, 16},
                      {hash::kSha3_512, 32}}) {
    auto c = new_signature_config(k, T, false, h, std::nullopt);
    ASSERT_TRUE(c);
    auto sig = sign_with_config(*c, kData);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->hashed_notations()[0].value.size(), std::size_t(n));
  }
}

TEST(Subpackets, OrderAndCriticality) {
  KeyPart k4 = new_part(4, pk::kEdDsaLegacy, T);
  auto plain = build_signature_subpackets(*new_signature_config(k4, T, false, hash::kSha512, std::nullopt));
  std::vector<std::pair<std::uint8_t, bool>> got;
  for (const auto& sp : plain) got.push_back({sp.type, sp.critical});
  EXPECT_EQ(got, (std::vector<std::pair<std::uint8_t, bool>>{{subpacket::kCreationTime, true},
                                                             {subpacket::kIssuerKeyId, false},
                                                             {subpacket::kNotation, false},
                                                             {subpacket::kIssuerFingerprint, false}}));
  for (bool critical : {true, false}) {
    auto with = build_signature_subpackets(
        *new_signature_config(k4, T, false, hash::kSha512, SigningContext{"account.key-token.organization", critical}));
    ASSERT_EQ(with.size(), 5u);
    auto n = parse_notation(with[2]);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->name_text(), kCtx);
    EXPECT_EQ(std::string(n->value.begin(), n->value.end()), "account.key-token.organization");
    EXPECT_TRUE(n->human_readable);
    EXPECT_EQ(with[2].critical, critical);
  }
  KeyPart k6 = new_part(6, pk::kEd25519, T);
  auto v6 = build_signature_subpackets(*new_signature_config(k6, T, false, hash::kSha512, std::nullopt));
  ASSERT_EQ(v6.size(), 2u);
  EXPECT_EQ(v6[1].type, subpacket::kIssuerFingerprint);
  EXPECT_TRUE(v6[1].critical);
}

TEST(Signing, TwoKeysInOrderAndErrors) {
  KeyBuilder a = KeyBuilder::ed25519(T), b = KeyBuilder::ed25519(T);
  a.user_id("a", T);
  b.user_id("b", T);
  PrivateKey ka = a.private_key(), kb = b.private_key();
  Signer s(shared_default_profile());
  s.signing_time = T + 1;
  s.signing_keys = {&ka, &kb};
  auto sigs = make_detached_signatures(s, kData);
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 2u);
  EXPECT_EQ((*sigs)[0].issuer_key_ids()[0], ka.key_id());
  EXPECT_EQ((*sigs)[1].issuer_key_ids()[0], kb.key_id());

  s.text = true;
  Bytes bad = {0xff, 0xfe};
  auto text = make_detached_signatures(s, bad);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text().starts_with("Invalid input encoding for text signature: "));

  KeyBuilder encrypt_only = KeyBuilder::ed25519(T);
  encrypt_only.user_id("c", T, {}, keyflag::kCertify);
  PrivateKey kc = encrypt_only.private_key();
  Signer s2(shared_default_profile());
  s2.signing_time = T + 1;
  s2.signing_keys = {&kc};
  auto none = make_detached_signatures(s2, kData);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Failed to select signing key: No valid signing key found in key with primary key-id " +
                                     kc.key_id().to_string() + ": [Primary key " + kc.key_id().to_string() +
                                     " does not meet requirements: Invalid signing key usage flags: C]");
}

// ---- verification ---------------------------------------------------------------

class Verification : public testing::Test {
 protected:
  Verification() : signer_(KeyBuilder::ed25519(T)), other_(KeyBuilder::ed25519(T)) {
    signer_.user_id("s", T);
    signer_.subkey(new_part(4, pk::kEdDsaLegacy, T + 100), T + 100, keyflag::kSign);
    other_.user_id("o", T);
    pub_ = std::make_unique<PublicKey>(signer_.public_key());
  }
  SignaturePacket sig(SigTemplate sig_template, bool by_subkey = false) {
    const KeyPart& k = by_subkey ? signer_.cert().subkeys[0].key : signer_.cert().primary;
    return make_sig(k, sig_template, kData);
  }
  VerificationResult verify(const std::vector<SignaturePacket>& sigs, std::optional<VerificationContext> ctx = {},
                            CheckTime date = T + 1000) {
    Verifier v(shared_default_profile());
    v.date = date;
    v.verification_keys = {pub_.get()};
    v.verification_context = std::move(ctx);
    return verify_signatures(sigs, v, {SignedData{kData, std::nullopt}});
  }
  KeyBuilder signer_, other_;
  std::unique_ptr<PublicKey> pub_;
};

struct VerifyCase {
  std::string_view name;
  SigTemplate sig_template;
  std::optional<VerificationContext> context;
  VerificationResult::Kind want;
  std::string message;
};

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

VerificationContext req(std::string v, std::optional<std::uint64_t> after = std::nullopt) {
  return VerificationContext{std::move(v), true, after};
}

const VerifyCase kVerifyCases[] = {
    {"Plain", {sigtype::kBinary, T + 500}, {}, VerificationResult::Kind::Success, ""},
    {"Text", {sigtype::kText, T + 500}, {}, VerificationResult::Kind::Success, ""},
    {"Sha1Message", {sigtype::kBinary, T + 500, hash::kSha1}, {}, VerificationResult::Kind::Failed,
     "Signature uses an invalid hash according to the profile: SHA1"},
    {"Certification", {sigtype::kPositiveCertification, T + 500}, {}, VerificationResult::Kind::Failed,
     "Signature type is not a message signature type: PositiveCertification"},
    {"FutureBeyondDate", {sigtype::kBinary, T + 1001}, {}, VerificationResult::Kind::Failed,
     "Signature has a creation time in the future: 1700001001"},
    {"AtDate", {sigtype::kBinary, T + 1000}, {}, VerificationResult::Kind::Success, ""},
    {"ExpiresAtDate", {sigtype::kBinary, T + 900, hash::kSha256, {u32_sp(subpacket::kExpirationTime, 100)}}, {},
     VerificationResult::Kind::Success, ""},
    {"ExpiredBeforeDate", {sigtype::kBinary, T + 900, hash::kSha256, {u32_sp(subpacket::kExpirationTime, 99)}}, {},
     VerificationResult::Kind::Failed, "Signature is expired at unix time 1700001000, signature creation 1700000900, expiration: 1700000999"},
    {"ZeroPeriodNeverExpires", {sigtype::kBinary, T + 1, hash::kSha256, {u32_sp(subpacket::kExpirationTime, 0)}}, {},
     VerificationResult::Kind::Success, ""},
    {"OtherCriticalNotation",
     {sigtype::kBinary, T + 2000, hash::kSha256, {notation_sp("other@example.org", "x", true)}}, {},
     VerificationResult::Kind::Failed, "Signature has a non-accepted critical notation with name: other@example.org"},
    {"ContextRequiredMissing", {sigtype::kBinary, T + 500}, req("account.key-token.organization"),
     VerificationResult::Kind::BadContext,
     "Signature context is required but is not provided: VerificationContext: account.key-token.organization [REQUIRED]"},
    {"ContextRequiredAfterExempt", {sigtype::kBinary, T + 500}, req("c", T + 500), VerificationResult::Kind::Success, ""},
    {"ContextRequiredAfterLate", {sigtype::kBinary, T + 501}, req("c", T + 500), VerificationResult::Kind::BadContext,
     "Signature context is required but is not provided: VerificationContext: c [REQUIRED] (required after: "
     "1700000500)"},
    {"ContextMatches", {sigtype::kBinary, T + 500, hash::kSha256, {notation_sp(kCtx, "abc", true)}}, req("abc"),
     VerificationResult::Kind::Success, ""},
    {"ContextCaseMismatch", {sigtype::kBinary, T + 500, hash::kSha256, {notation_sp(kCtx, "ABC", true)}}, req("abc"),
     VerificationResult::Kind::BadContext,
     "Signature context ABC does not match the verification context: VerificationContext: abc [REQUIRED]"},
    {"ContextTwice",
     {sigtype::kBinary, T + 500, hash::kSha256, {notation_sp(kCtx, "abc", true), notation_sp(kCtx, "abc", false)}},
     req("abc"), VerificationResult::Kind::BadContext, "Signature has multiple context notations: [\"abc\", \"abc\"]"},
    {"CriticalContextWithoutVerificationContext",
     {sigtype::kBinary, T + 500, hash::kSha256, {notation_sp(kCtx, "abc", true)}}, {}, VerificationResult::Kind::BadContext,
     "Signature contains a critical context abc, but no matching verification context was provided"},
    {"NonCriticalContextWithoutVerificationContext",
     {sigtype::kBinary, T + 500, hash::kSha256, {notation_sp(kCtx, "abc", false)}}, {}, VerificationResult::Kind::Success,
     ""},
    {"LongerNameIsNoContext",
     {sigtype::kBinary, T + 500, hash::kSha256, {notation_sp(kCtx + "x", "abc", false)}}, req("abc"),
     VerificationResult::Kind::BadContext,
     "Signature context is required but is not provided: VerificationContext: abc [REQUIRED]"},
};

class VerifyCases : public Verification, public testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyCases, Outcome) {
  const auto& c = GetParam();
  auto r = verify({sig(c.sig_template)}, c.context);
  EXPECT_EQ(r.kind, c.want) << r.message;
  EXPECT_EQ(r.message, c.message);
  if (c.want != VerificationResult::Kind::Success) {
    VerificationError e = r.to_verification_error();
    EXPECT_EQ(e.error.text(), c.message);
  }
}
INSTANTIATE_TEST_SUITE_P(All, VerifyCases, testing::ValuesIn(kVerifyCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Verification, ChoiceAmongSignatures) {
  SignaturePacket good = sig({sigtype::kBinary, T + 500});
  SignaturePacket stranger = make_sig(other_.cert().primary, {sigtype::kBinary, T + 500}, kData);
  SignaturePacket sha1 = sig({sigtype::kBinary, T + 500, hash::kSha1});
  auto first_unknown = verify({stranger, good});
  EXPECT_EQ(first_unknown.kind, VerificationResult::Kind::Success);
  EXPECT_EQ(first_unknown.information->key_id, signer_.cert().primary.key_id().to_string());
  ASSERT_EQ(first_unknown.other_signatures.size(), 1u);

  auto both_bad = verify({stranger, sha1});
  EXPECT_EQ(both_bad.kind, VerificationResult::Kind::Failed);
  EXPECT_EQ(both_bad.message, "Signature uses an invalid hash according to the profile: SHA1");

  auto unknown = verify({stranger});
  EXPECT_EQ(unknown.kind, VerificationResult::Kind::NoVerifier);
  EXPECT_EQ(unknown.information->key_id, other_.cert().primary.key_id().to_string());
  std::string pid = signer_.cert().primary.key_id().to_string();
  EXPECT_TRUE(unknown.message.starts_with("[No valid verification keys found in key with primary key-id " + pid +
                                          ": [Key " + pid))
      << unknown.message;
  EXPECT_EQ(unknown.to_verification_error().text(), "No matching verification key found: " + unknown.message);

  auto none = verify({});
  EXPECT_EQ(none.kind, VerificationResult::Kind::NotSigned);
}

TEST_F(Verification, SubkeyTimes) {
  // Made by the sub-key before the sub-key existed: its binding is newer
  // than the signature, so the key is chosen again at the verifier's date,
  // and then the signature is older than the key.
  auto older = verify({sig({sigtype::kBinary, T + 50}, true)});
  EXPECT_EQ(older.kind, VerificationResult::Kind::Failed);
  EXPECT_EQ(older.message, "Signature with creation time 1700000050 is older than the verifying key with creation time 1700000100");
  auto ok = verify({sig({sigtype::kBinary, T + 150}, true)});
  EXPECT_EQ(ok.kind, VerificationResult::Kind::Success) << ok.message;
  EXPECT_EQ(ok.information->key_id, signer_.cert().subkeys[0].key.key_id().to_string());

  // With a binding older than the signature the retry does not apply: the
  // sub-key is in the future at the signature's time.
  KeyBuilder b = KeyBuilder::ed25519(T);
  b.user_id("u", T);
  b.subkey(new_part(4, pk::kEdDsaLegacy, T + 100), T + 10, keyflag::kSign);
  PublicKey pub = b.public_key();
  Verifier v(shared_default_profile());
  v.date = T + 1000;
  v.verification_keys = {&pub};
  auto r = verify_signatures({make_sig(b.cert().subkeys[0].key, {sigtype::kBinary, T + 50}, kData)}, v,
                             {SignedData{kData, std::nullopt}});
  EXPECT_EQ(r.kind, VerificationResult::Kind::NoVerifier) << r.message;
  EXPECT_NE(r.message.find("Key is in the future at unix time 1700000050, creation time 1700000100"), std::string::npos);
}

TEST_F(Verification, ProviderDateToleratesSixtySeconds) {
  std::uint64_t now = local_time_now();
  KeyBuilder b = KeyBuilder::ed25519(std::uint32_t(now - 1000));
  b.user_id("u", std::uint32_t(now - 1000));
  PublicKey pub = b.public_key();
  for (auto [ahead, want] : {std::pair{60, VerificationResult::Kind::Success}, {61, VerificationResult::Kind::Failed}}) {
    Verifier v(shared_default_profile());
    v.date = now + 60;
    v.verification_keys = {&pub};
    auto r = verify_signatures({make_sig(b.cert().primary, {sigtype::kBinary, std::uint32_t(now + ahead)}, kData)}, v,
                               {SignedData{kData, std::nullopt}});
    EXPECT_EQ(r.kind, want) << ahead << " " << r.message;
  }
}

TEST_F(Verification, DetachedReading) {
  Verifier v(shared_default_profile());
  v.date = T + 1000;
  v.verification_keys = {pub_.get()};
  auto armored = write_detached_signatures({sig({sigtype::kBinary, T + 500})}, false);
  ASSERT_TRUE(armored);
  EXPECT_TRUE(verify_detached(v, kData, *armored, DataEncoding::Auto).ok());
  std::string message = armor_block(kData, ArmorBlockType::message(), true);
  auto wrong = verify_detached(v, kData, base::as_bytes(message), DataEncoding::Auto);
  EXPECT_EQ(wrong.kind, VerificationResult::Kind::RuntimeError);
  EXPECT_EQ(wrong.message, "Wrong header, got: PGP MESSAGE expected PGP SIGNATURE");
  EXPECT_EQ(wrong.to_verification_error().text(), "Runtime error: Wrong header, got: PGP MESSAGE expected PGP SIGNATURE");
}

// Detached signatures are read packet by packet: packets that are not
// signatures (a marker, padding, anything else) are passed over wherever
// they stand, in binary and in armored form.
TEST_F(Verification, DetachedSkipsPacketsThatAreNotSignatures) {
  const Bytes good = sig({sigtype::kBinary, T + 500}).write();
  const Bytes marker = {'P', 'G', 'P'};
  const Bytes padding(8, 0);
  const Bytes literal = {'b', 0, 0, 0, 0, 0, 'x'};
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::uint8_t, Bytes>> packets;
    VerificationResult::Kind want;
  };
  const Case cases[] = {
      {"MarkerFirst", {{tag::kMarker, marker}, {tag::kSignature, good}}, VerificationResult::Kind::Success},
      {"PaddingAfter", {{tag::kSignature, good}, {tag::kPadding, padding}}, VerificationResult::Kind::Success},
      {"OtherPacketBetween",
       {{tag::kMarker, marker}, {tag::kLiteralData, literal}, {tag::kSignature, good}},
       VerificationResult::Kind::Success},
      {"NoSignatureLeft", {{tag::kMarker, marker}}, VerificationResult::Kind::NotSigned},
  };
  Verifier v(shared_default_profile());
  v.date = T + 1000;
  v.verification_keys = {pub_.get()};
  for (const auto& c : cases) {
    Bytes binary;
    for (const auto& [t, body] : c.packets) write_packet(binary, t, body);
    auto r = verify_detached(v, kData, binary, DataEncoding::Binary);
    EXPECT_EQ(r.kind, c.want) << c.name << ": " << r.message;
    std::string armored = armor_block(binary, ArmorBlockType::signature(), true);
    auto a = verify_detached(v, kData, base::as_bytes(armored), DataEncoding::Auto);
    EXPECT_EQ(a.kind, c.want) << c.name << " armored: " << a.message;
  }
}

TEST(Sanitize, LineEndingsAndUtf8) {
  EXPECT_EQ(*sanitize_plaintext(base::as_bytes("a\r\nb\rc\n")), "a\nb\nc\n");
  auto bad = sanitize_plaintext(Bytes{0xC3, 0x28});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("Failed to normalize line endings or encode as utf-8: "));
}

}  // namespace
}  // namespace ostrel::openpgp
