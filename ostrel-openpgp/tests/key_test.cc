// Key import, unlocking, validity and selection.
#include "ostrel/openpgp/key.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/encoding.h"
#include "key_builder.h"

namespace ostrel::openpgp {
namespace {

using namespace testing_util;

// Pins down which keys are accepted, which one is selected and the exact error text when none is.
// Most tests build a certificate with KeyBuilder at times relative to T, pass it to a selection or
// import function and compare the result with a string. Later tests check that signature
// verifications kept by a key never change a verdict, in changed copies or across threads. The S2K
// tests compare key derivation with a plain computation of its definition. Since T lies in the
// past, tests pass the check time explicitly.
constexpr std::uint32_t T = 1700000000;
const Profile& profile() { return *shared_default_profile(); }

// Folds both outcomes into one string, so that a single comparison tells which key was chosen or
// why none was. The key id matters where several sub-keys could sign.
std::string signing_error(const Certificate& c, CheckTime t) {
  auto r = select_signing_key(c, t, std::nullopt, SigningUse::Signing, profile());
  return r ? std::string("ok:") + r->key->key_id().to_string() : r.error().text();
}

// ---- algorithm rules ----------------------------------------------------------

struct AlgorithmCase {
  std::string_view name;
  std::uint8_t version;
  std::uint8_t algorithm;
  // Zero bits and no curve mean that the algorithm identifier alone settles the key's form; just
  // the RSA and ECDSA rows need more.
  std::size_t rsa_bits;
  std::optional<Curve> curve;
  std::string want;  // empty: accepted; else the requirement text
};

void PrintTo(const AlgorithmCase& c, std::ostream* os) { *os << c.name; }

class AlgorithmRules : public testing::TestWithParam<AlgorithmCase> {};

TEST_P(AlgorithmRules, PrimaryKeyRequirement) {
  const auto& c = GetParam();
  KeyPart part = new_part(c.version, c.algorithm, T, c.rsa_bits, c.curve);
  auto r = check_key_requirements(part.pub, profile());
  // Success becomes the empty string, which is how the table writes an accepted key, so one
  // comparison covers both outcomes.
  EXPECT_EQ(r ? std::string() : r.error().text(), c.want);
  // The rest expects a refusal, so accepted rows end here. So do version 6 rows, which are judged
  // by the requirement check alone.
  if (c.want.empty() || c.version == 6) return;
  // Signing, encryption and verification selection stop at the primary key.
  KeyBuilder b(std::move(part));
  b.user_id("u", T);
  // The key id is read from the builder because part has been moved into it.
  std::string want = "Primary key " + b.cert().primary.key_id().to_string() + " does not meet requirements: " + c.want;
  EXPECT_EQ(signing_error(b.cert(), T + 1), want);
  auto enc = select_encryption_key(b.cert(), T + 1, profile(), 0);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().text(), want);
  // The three selections must give the same text, so a weak primary key is reported alike
  // whichever use was asked for.
  auto ver = select_verification_keys(b.cert(), T + 1, {}, SigningUse::Signing, profile());
  ASSERT_FALSE(ver);
  EXPECT_EQ(ver.error().text(), want);
}

// The two RSA rows sit on either side of the limit: 1023 bits pass and 1022 do not. The legacy
// Ed25519 form passes in version 4 and is refused in version 6, so the verdict depends on the
// version as well as the algorithm.
const AlgorithmCase kAlgorithms[] = {
    {"Rsa1023", 4, pk::kRsaEncryptSign, 1023, std::nullopt, ""},
    {"Rsa1022", 4, pk::kRsaEncryptSign, 1022, std::nullopt,
     "Rejected RSA public key algorithm: insufficient bits (got: 1022, required: 1023)"},
    {"EdDsaLegacyV4", 4, pk::kEdDsaLegacy, 0, std::nullopt, ""},
    {"EdDsaLegacyV6", 6, pk::kEdDsaLegacy, 0, std::nullopt, "Invalid legacy usage in v6 for curve: Ed25519Legacy"},
    {"Cv25519LegacyV6", 6, pk::kEcdh, 0, std::nullopt, "Invalid legacy usage in v6 for curve: Curve25519Legacy"},
    {"Secp256k1", 4, pk::kEcdsa, 0, Curve::secp256k1(), "Rejected ecc curve: Secp256k1"},
    {"P256", 4, pk::kEcdsa, 0, Curve::p256(), ""},
    {"P384", 4, pk::kEcdsa, 0, Curve::p384(), ""},
    {"Brainpool512", 4, pk::kEcdsa, 0, Curve::brainpool_p512(), ""},
    {"Ed448", 6, pk::kEd448, 0, std::nullopt, ""},
};
INSTANTIATE_TEST_SUITE_P(All, AlgorithmRules, testing::ValuesIn(kAlgorithms),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(AlgorithmRules, RejectedAlgorithmsByIdentifier) {
  for (std::uint8_t algo : {pk::kDsa, pk::kElgamalEncrypt, pk::kElgamalEncryptSign}) {
    PublicKeyPacket p;
    p.algorithm = algo;
    // Small filler numbers are enough, because these algorithms are refused for their identifier
    // and not for their size.
    p.mpis = {{1}, {2}, {3}, {4}};
    auto r = check_key_requirements(p, profile());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeyRequirementError::Kind::WeakAlgorithm);
  }
  // This packet has no numbers at all and still gets the plain refusal, so the check must not read
  // them for DSA.
  PublicKeyPacket dsa;
  dsa.algorithm = pk::kDsa;
  EXPECT_EQ(check_key_requirements(dsa, profile()).error().text(), "Rejected public key algorithm: DSA");
}

// ---- sub-key choice -------------------------------------------------------------

TEST(SigningSelection, NewestSigningSubkeyWinsEarlierOnTies) {
  // The primary key may sign too, but a signing sub-key is preferred. Of the three sub-keys the
  // one from T+10 loses by age; the other two tie at T+20, and the one added first, at index 1,
  // wins. Key creation and binding share the same time here, so the test does not tell which of
  // them decides.
  KeyBuilder b = KeyBuilder::ed25519(T);
  b.user_id("u", T);
  b.subkey(new_part(4, pk::kEdDsaLegacy, T + 10), T + 10, keyflag::kSign);
  b.subkey(new_part(4, pk::kEdDsaLegacy, T + 20), T + 20, keyflag::kSign);
  b.subkey(new_part(4, pk::kEdDsaLegacy, T + 20), T + 20, keyflag::kSign);
  EXPECT_EQ(signing_error(b.cert(), T + 30), "ok:" + b.cert().subkeys[1].key.key_id().to_string());
}

TEST(SigningSelection, SigningSubkeyWithoutCrossSignatureIsUnusable) {
  KeyBuilder b = KeyBuilder::ed25519(T);
  // The primary key may only certify. With signing allowed it would be chosen as a fallback and
  // the error under test would not appear.
  b.user_id("u", T, {}, keyflag::kCertify);
  b.subkey(new_part(4, pk::kEdDsaLegacy, T), T, keyflag::kSign, {}, false);
  std::string sub = b.cert().subkeys[0].key.key_id().to_string();
  std::string primary = b.cert().primary.key_id().to_string();
  // The message lists what was wrong with each candidate, sub-keys first and the primary key last,
  // so its order is part of what is tested.
  EXPECT_EQ(signing_error(b.cert(), T + 1),
            "No valid signing key found in key with primary key-id " + primary +
                ": [No valid self-certification found, error per self-signature: [Signing subkey " + sub +
                " is missing a cross-signature], Primary key " + primary +
                " does not meet requirements: Invalid signing key usage flags: C]");
}

struct RevocationCase {
  std::string_view name;
  std::optional<std::uint8_t> reason;
  // A negative offset places the revocation before the binding. The binding is at T+100, so -50
  // means T+50, which is still after the sub-key was created.
  std::int64_t revoked_at;  // relative to the binding signature
  bool revoked;
};

void PrintTo(const RevocationCase& c, std::ostream* os) { *os << c.name; }

class SubkeyRevocation : public testing::TestWithParam<RevocationCase> {};

TEST_P(SubkeyRevocation, SoftAndHard) {
  const auto& c = GetParam();
  KeyBuilder b = KeyBuilder::ed25519(T);
  b.user_id("u", T);
  b.subkey(new_part(4, pk::kEcdh, T), T + 100, keyflag::kEncryptCommunications);
  b.revoke_subkey(0, std::uint32_t(T + 100 + c.revoked_at), c.reason);
  // The check time lies well after both signatures, so neither is ignored for being in the future.
  auto r = check_subkey_binding(b.cert().subkeys[0], b.cert().primary.pub, T + 1000, profile());
  if (c.revoked) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Latest user self-certification signature is revoked");
  } else {
    EXPECT_TRUE(r) << r.error().text();
  }
}

// Reasons 1 and 3 are soft: they count only if the revocation is no older than the binding, and
// the same second is enough. Reason 2 and a missing reason are hard and count at any age. So at
// T+50 reason 3 leaves the binding at T+100 valid, while reason 2 revokes it.
const RevocationCase kRevocations[] = {
    {"SoftBeforeBinding", 3, -50, false},
    {"SoftAfterBinding", 3, 50, true},
    {"SoftSameSecond", 1, 0, true},
    {"HardBeforeBinding", 2, -50, true},
    {"NoReasonBeforeBinding", std::nullopt, -50, true},
};
INSTANTIATE_TEST_SUITE_P(All, SubkeyRevocation, testing::ValuesIn(kRevocations),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(KeyValidity, PrimaryRevocationStopsSelection) {
  KeyBuilder b = KeyBuilder::ed25519(T);
  b.user_id("u", T + 10);
  b.revoke_key(T + 5, 3);  // soft, older than the certification: no effect
  EXPECT_TRUE(signing_error(b.cert(), T + 20).starts_with("ok:"));
  // The earlier soft revocation is still in the certificate. It had no effect, so the changed
  // verdict comes from this one.
  b.revoke_key(T + 1, 2);  // hard: revokes whatever its age
  EXPECT_EQ(signing_error(b.cert(), T + 20), "Latest user self-certification signature is revoked");
}

// ---- times ------------------------------------------------------------------------

struct TimeCase {
  std::string_view name;
  // An empty value turns the time checks off, so even an expired key is accepted.
  CheckTime time;
  std::string want;  // "ok" or the error text
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class KeyTimes : public testing::TestWithParam<TimeCase> {};

TEST_P(KeyTimes, ExpiryAndFuture) {
  const auto& c = GetParam();
  KeyBuilder b = KeyBuilder::ed25519(T);
  // The expiry is stored as a duration, 1000 seconds after the key's creation at T.
  b.user_id("u", T, {u32_sp(subpacket::kKeyExpirationTime, 1000)});
  auto r = select_signing_key(b.cert(), c.time, std::nullopt, SigningUse::Signing, profile());
  EXPECT_EQ(r ? "ok" : r.error().text(), c.want);
  // Encryption-key choice under the default profile ignores the key's age.
  b.subkey(new_part(4, pk::kEcdh, T), T, keyflag::kEncryptStorage);
  // This holds for all the rows, including those where signing was just refused as expired or not
  // yet valid.
  EXPECT_TRUE(select_encryption_key(b.cert(), c.time, profile(), 0));
}

// The expiry second itself still counts as valid: T+1000 passes and T+1001 is the first time
// refused. One second before T the certification is already in the future, so the error comes from
// the user ID and not from the key's own creation time.
const TimeCase kTimes[] = {
    {"AtCreation", T, "ok"},
    {"AtExpiry", T + 1000, "ok"},
    {"AfterExpiry", T + 1001, "Key is expired at unix time 1700001001, creation time 1700000000, expiration: 1700001000"},
    {"BeforeCreation", T - 1,
     "No valid user-id with self-certification found, error per user-id: [No valid self-certification found, error "
     "per self-signature: [Signature has a creation time in the future: 1700000000]]"},
    {"NoCheckTime", std::nullopt, "ok"},
};
INSTANTIATE_TEST_SUITE_P(All, KeyTimes, testing::ValuesIn(kTimes), [](const auto& i) { return std::string(i.param.name); });

TEST(KeyTimes, FutureKeyWithOlderCertification) {
  // The certification predates the key's own creation time.
  KeyBuilder b = KeyBuilder::ed25519(T + 100);
  b.user_id("u", T);
  // At T+50 the certification from T is valid, so selection gets as far as the key itself, created
  // at T+100. That is the one way to reach this message, since a certification as young as the key
  // would fail first.
  EXPECT_EQ(signing_error(b.cert(), T + 50), "Key is in the future at unix time 1700000050, creation time 1700000100");
}

TEST(SelfCertification, UserIdChoice) {
  // A certification without creation time fails the whole selection.
  KeyBuilder b = KeyBuilder::ed25519(T);
  UserIdEntry u;
  u.value = {'u'};
  u.signatures.push_back(make_sig(b.cert().primary, {sigtype::kPositiveCertification, T, hash::kSha256, {flags_sp(3)}},
                                  user_id_material(b.cert().primary.pub, u)));
  // The valid certification before it does not help: a self-signature without a time cannot be
  // placed in order, so the choice ends with an error instead of skipping it.
  u.signatures.push_back(make_sig(b.cert().primary, {sigtype::kPositiveCertification, std::nullopt, hash::kSha256, {}},
                                  user_id_material(b.cert().primary.pub, u)));
  auto r = select_user_self_certification(u, b.cert().primary.pub, T, profile());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Invalid self-certification signature: Signature has no creation time");

  // Without signatures (or only others' certifications): the empty list.
  UserIdEntry empty;
  empty.value = {'x'};
  auto none = select_user_self_certification(empty, b.cert().primary.pub, T, profile());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "No valid self-certification found, error per self-signature: []");

  // A certification revocation without reason made before the certification revokes; reason 32 does not.
  KeyBuilder r2 = KeyBuilder::ed25519(T);
  // Both revocations below are dated T+5, before this certification at T+10, so age alone would
  // make them ineffective and just the reason can make a difference.
  r2.user_id("v", T + 10);
  // The reference points into the certificate's list of user IDs, so no further user ID may be
  // added while it is in use.
  UserIdEntry& v = r2.cert().user_ids[0];
  v.signatures.push_back(make_sig(r2.cert().primary,
                                  {sigtype::kCertificationRevocation, T + 5, hash::kSha256,
                                   {Subpacket{subpacket::kReasonForRevocation, false, {32}}}},
                                  user_id_material(r2.cert().primary.pub, v)));
  EXPECT_TRUE(select_user_self_certification(v, r2.cert().primary.pub, T + 20, profile()));
  // The soft revocation stays in the list, and this one, which has no reason subpacket, is added
  // after it.
  v.signatures.push_back(make_sig(r2.cert().primary, {sigtype::kCertificationRevocation, T + 5, hash::kSha256, {}},
                                  user_id_material(r2.cert().primary.pub, v)));
  auto revoked = select_user_self_certification(v, r2.cert().primary.pub, T + 20, profile());
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().text(), "Latest user self-certification signature is revoked");
}

TEST(SelfCertification, PrimaryUserIdFlagWins) {
  KeyBuilder b = KeyBuilder::ed25519(T);
  // This certification is ten seconds newer and would win on age, so the flag on the second user
  // ID has to outrank the date.
  b.user_id("first", T + 20);
  b.user_id("second", T + 10, {Subpacket{subpacket::kPrimaryUserId, false, {1}}});
  auto r = select_primary_self_certification(b.cert(), T + 30, profile());
  ASSERT_TRUE(r);
  // The result points into the certificate and is not a copy, so it is valid only as long as the
  // certificate is alive and its lists are unchanged.
  EXPECT_EQ(*r, &b.cert().user_ids[1].signatures[0]);
}

// ---- import, unlocking, export --------------------------------------------------------

TEST(Import, PublicKeyFromPrivateKeyBytesAndDecodeErrors) {
  KeyBuilder b = KeyBuilder::ed25519(T);
  b.user_id("u", T);
  // The builder's certificate holds secrets, so these are the bytes of a private key. Importing
  // them as a public key must drop the secret parts instead of refusing the input.
  Bytes secret = b.cert().write();
  auto pub = import_public_key(secret, DataEncoding::Binary);
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_FALSE(pub->cert().has_secrets());

  struct Bad {
    std::string_view name;
    Bytes data;
    DataEncoding encoding;
    std::string want;
  };
  // Input without any packet counts as no key found, not as a decoding error. Ten octets cut the
  // first packet short, since its header announces a longer body. A second key is an error too, so
  // neither of the two is picked silently.
  const Bad bad[] = {
      {"Empty", {}, DataEncoding::Binary, "Failed to find OpenPGP key"},
      {"Truncated", Bytes(secret.begin(), secret.begin() + 10), DataEncoding::Binary,
       "Failed to decode OpenPGP key: Malformed packet: truncated packet body"},
      {"NotArmor", Bytes{'-', '-'}, DataEncoding::Armored, "Failed to decode OpenPGP key: No armor header found"},
      {"TwoKeys", [&] { Bytes two = secret; put(two, secret); return two; }(), DataEncoding::Binary,
       "Multiple keys found in the input"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = import_public_key(c.data, c.encoding);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Unlock, LockedKeysAndTheirFailures) {
  KeyBuilder b = KeyBuilder::ed25519(T);
  b.user_id("u", T);
  b.subkey(new_part(4, pk::kEcdh, T), T, keyflag::kEncryptCommunications);
  b.subkey(new_part(4, pk::kEdDsaLegacy, T), T, keyflag::kSign);
  // The unlocked original is kept so that parts can be compared with it or taken from it; the
  // variants below start from clones.
  Certificate plain = b.cert().clone();
  Certificate locked = plain.clone();
  lock_part(locked.primary, "pw");
  // Unlocking expects every part to be locked, so the sub-keys are protected as well, with the
  // same passphrase.
  for (auto& s : locked.subkeys) lock_part(s.key, "pw");
  std::string primary_id = plain.primary.key_id().to_string();

  auto ok = import_and_unlock_private_key(locked.write(), base::as_bytes("pw"), DataEncoding::Binary);
  ASSERT_TRUE(ok) << ok.error().text();
  // A sub-key's secret is compared as well, because a successful result by itself would not show
  // that the secrets came back unchanged.
  EXPECT_TRUE(ok->cert().subkeys[1].key.material->mpis[0] == plain.subkeys[1].key.material->mpis[0]);

  auto refused = import_private_key(locked.write(), DataEncoding::Binary);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Key is locked");

  auto wrong = import_and_unlock_private_key(locked.write(), base::as_bytes("nope"), DataEncoding::Binary);
  ASSERT_FALSE(wrong);
  // The primary key is tried first, so its key id is the one named although the passphrase is
  // wrong for the sub-keys too.
  EXPECT_EQ(wrong.error().text(), "Failed to unlock private OpenPGP key with key id " + primary_id +
                                      ": Secret key checksum mismatch (wrong passphrase?)");

  Certificate mixed = locked.clone();
  // One unlocked sub-key in an otherwise locked key is refused, even though the passphrase is
  // right for the rest.
  mixed.subkeys[1].key = plain.subkeys[1].key.clone();
  auto sub_unlocked = import_and_unlock_private_key(mixed.write(), base::as_bytes("pw"), DataEncoding::Binary);
  ASSERT_FALSE(sub_unlocked);
  EXPECT_EQ(sub_unlocked.error().text(), "Unlocking an expected locked key failed: Subkey " +
                                             plain.subkeys[1].key.key_id().to_string() + " is already unlocked");

  Certificate with_public = locked.clone();
  // Clearing the flag makes this part be written as a public sub-key, which is a different refusal
  // from that of an unlocked secret one.
  with_public.subkeys[0].key.has_secret = false;
  auto pub_sub = import_and_unlock_private_key(with_public.write(), base::as_bytes("pw"), DataEncoding::Binary);
  ASSERT_FALSE(pub_sub);
  EXPECT_EQ(pub_sub.error().text(), "Unlocking an expected locked key failed: Found public subkey in a key supposed to be locked");

  // Secret parts that do not match the public key are refused after unlocking.
  Certificate swapped = plain.clone();
  // The primary key gets the secret of the signing sub-key. Both have the same algorithm, so it
  // decrypts and passes its checksum; the mismatch shows only when the secret is compared with the
  // public key.
  swapped.primary.material = plain.subkeys[1].key.material->clone();
  lock_part(swapped.primary, "pw");
  for (auto& s : swapped.subkeys) lock_part(s.key, "pw");
  auto mismatch = import_and_unlock_private_key(swapped.write(), base::as_bytes("pw"), DataEncoding::Binary);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(),
            "Failed to validate public parts of private OpenPGP key: The private parameters do not match the public "
            "parameters for the secret key");
}

TEST(Unlock, GnuDummyParts) {
  KeyBuilder b = KeyBuilder::ed25519(T);
  b.user_id("u", T - 100);
  b.subkey(new_part(4, pk::kEdDsaLegacy, T), T, keyflag::kSign);
  Certificate c = b.cert().clone();
  // With a dummy primary key the sub-key is the one part that can be unlocked, and a key of this
  // form must still import.
  make_gnu_dummy(c.primary);
  lock_part(c.subkeys[0].key, "pw");
  auto ok = import_and_unlock_private_key(c.write(), base::as_bytes("pw"), DataEncoding::Binary);
  ASSERT_TRUE(ok) << ok.error().text();
  auto sel = select_signing_key(ok->cert(), local_time_now(), std::nullopt, SigningUse::Signing, profile());
  ASSERT_TRUE(sel);
  // The primary key may sign according to its flags but has no secret, so the sub-key has to be
  // the one selected.
  EXPECT_FALSE(sel->is_primary);

  Certificate all = b.cert().clone();
  // With no secret left in any part there is nothing to unlock, and the import fails before the
  // passphrase matters.
  make_gnu_dummy(all.primary);
  make_gnu_dummy(all.subkeys[0].key);
  auto none = import_and_unlock_private_key(all.write(), base::as_bytes("pw"), DataEncoding::Binary);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Key " + all.primary.key_id().to_string() + " has no secret key material (GNU-dummy)");

  // A dummy primary whose only sub-key encrypts has nothing to sign with.
  KeyBuilder e = KeyBuilder::ed25519(T);
  e.user_id("u", T);
  e.subkey(new_part(4, pk::kEcdh, T), T, keyflag::kEncryptCommunications);
  Certificate enc = e.cert().clone();
  // Checking a key with a dummy primary needs a signing key that has its secret. The remaining
  // sub-key can be unlocked but only encrypts, so validation has nothing to work with.
  make_gnu_dummy(enc.primary);
  lock_part(enc.subkeys[0].key, "pw");
  auto no_signing = import_and_unlock_private_key(enc.write(), base::as_bytes("pw"), DataEncoding::Binary);
  ASSERT_FALSE(no_signing);
  // Only the beginning is compared, since the message goes on with the key id and the reasons for
  // each candidate.
  EXPECT_TRUE(no_signing.error().text().starts_with(
      "Failed to validate public parts of private OpenPGP key: No signing key found to validate a key with a "
      "GNU-dummy primary key: No valid signing key found in key with primary key-id "))
      << no_signing.error().text();
}

TEST(Export, ArmorChecksumByVersion) {
  for (std::uint8_t version : {4, 6}) {
    KeyBuilder b = KeyBuilder::ed25519(T, version);
    // The version 6 key gets its flags from a direct-key signature and has no user ID, so the
    // round trip also covers a certificate without one.
    if (version == 6) b.direct(T); else b.user_id("u", T);
    auto out = export_public_key(b.public_key(), ExportForm::Armored);
    ASSERT_TRUE(out);
    std::string text(out->begin(), out->end());
    // An armor line that starts with "=" is the checksum. It must be there for version 4 and
    // absent for version 6, and comparing the two truth values tests both.
    EXPECT_EQ(text.find("\n=") != std::string::npos, version == 4) << text;
    auto back = import_public_key(*out, DataEncoding::Auto);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fingerprint(), b.cert().primary.fingerprint());
  }
}

// ---- kept verifications -----------------------------------------------------------

// The self-signature checks a key keeps leave times to each use: one key,
// checked once, then at every time of the table in turn.
TEST(KeptVerifications, TimesAreJudgedAtEachUse) {
  KeyBuilder b = KeyBuilder::ed25519(T);
  b.user_id("u", T, {u32_sp(subpacket::kKeyExpirationTime, 1000)});
  // This first selection checks the signatures and lets the key keep the results, so the loop
  // below runs on kept ones.
  ASSERT_TRUE(select_signing_key(b.cert(), T, std::nullopt, SigningUse::Signing, profile()));
  // The key has the same creation time, user ID and expiry as in KeyTimes, so the same table gives
  // the expected texts. It includes times at which the key is refused after it was accepted once.
  for (const TimeCase& c : kTimes) {
    SCOPED_TRACE(c.name);
    auto r = select_signing_key(b.cert(), c.time, std::nullopt, SigningUse::Signing, profile());
    EXPECT_EQ(r ? "ok" : r.error().text(), c.want);
  }
}

// A copy shares what its original kept; changed, it must be judged as a
// key that was never checked is, while the original stays valid.
TEST(KeptVerifications, ChangedCopiesAreCheckedAfresh) {
  // Made outside the table because generating it is a separate step; the SubkeyReplaced change
  // refers to it, so it has to outlive the loop.
  KeyPart other_sub = new_part(4, pk::kEdDsaLegacy, T);
  struct Case {
    const char* name;
    std::function<void(Certificate&)> change;
  };
  // The rows alter different inputs of a signature check: the signed data, the signature's
  // numbers, its hashed bytes, the keys and the embedded cross-signature. A kept result that
  // ignored one of them would wrongly carry over to the copy.
  const Case cases[] = {
      {"UserIdValue", [](Certificate& c) { c.user_ids[0].value.push_back('x'); }},
      {"CertificationValue", [](Certificate& c) { c.user_ids[0].signatures[0].mpis[1].back() ^= 1; }},
      {"CertificationHashedArea", [](Certificate& c) { c.user_ids[0].signatures[0].hashed_raw.back() ^= 1; }},
      {"PrimaryKeyPoint", [](Certificate& c) { c.primary.pub.mpis[0].back() ^= 1; }},
      {"SubkeyReplaced",
       [&](Certificate& c) {
         // The parsed numbers and the raw bytes are replaced together, so that the public key
         // stays consistent with itself.
         c.subkeys[0].key.pub.mpis = other_sub.pub.mpis;
         c.subkeys[0].key.pub.raw = other_sub.pub.raw;
       }},
      {"CrossSignatureValue",
       [](Certificate& c) {
         auto& binding = c.subkeys[0].signatures[0];
         for (auto& sp : binding.hashed)
           if (sp.type == subpacket::kEmbeddedSignature) {
             // The embedded signature is parsed, damaged by one bit and written back.
             // encode_hashed is not called afterwards, so the encoded hashed area of the binding
             // keeps its old bytes.
             auto back = *SignaturePacket::parse(sp.body);
             back.mpis[1].back() ^= 1;
             sp.body = back.write();
           }
       }},
  };
  KeyBuilder b = KeyBuilder::ed25519(T);
  b.user_id("u", T);
  b.subkey(new_part(4, pk::kEdDsaLegacy, T), T, keyflag::kSign);
  const std::string valid = signing_error(b.cert(), T + 1);
  // The sub-key must be the one selected at first, since two of the changes damage only it and
  // would go unnoticed if the primary key were chosen.
  ASSERT_EQ(valid, "ok:" + b.cert().subkeys[0].key.key_id().to_string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Certificate changed = b.cert().clone();
    c.change(changed);
    Certificate fresh = changed.clone();
    // Emptying the kept results of the primary key and the sub-keys gives a copy with the same
    // content and no history. Its verdict is the reference for the changed copy.
    fresh.primary.pub.verified = VerifiedSignatures();
    for (auto& sub : fresh.subkeys) sub.key.pub.verified = VerifiedSignatures();
    std::string want = signing_error(fresh, T + 1);
    // A change without effect on the verdict would make the next comparison pass for nothing.
    EXPECT_NE(want, valid);
    EXPECT_EQ(signing_error(changed, T + 1), want);
    // The original is asked again after the copy has failed, because the two share kept results
    // and the failure must not spread back.
    EXPECT_EQ(signing_error(b.cert(), T + 1), valid);
  }
}

// One key used from several threads at once, by itself and through copies.
TEST(KeptVerifications, SharedBetweenThreads) {
  KeyBuilder b = KeyBuilder::ed25519(T);
  b.user_id("u", T);
  b.subkey(new_part(4, pk::kEdDsaLegacy, T), T, keyflag::kSign);
  b.subkey(new_part(4, pk::kEcdh, T), T, keyflag::kEncryptStorage);
  // The key starts without any checks done, so the threads race to make the first ones and not
  // merely to read them.
  const PrivateKey key = b.private_key();
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // A new clone in each round copies the kept results while other threads may be adding to
        // them. The sum i + t alternates between original and clone, so for a given i two of the
        // four threads use each.
        PrivateKey copy = key.clone();
        const Certificate& c = (i + t) % 2 ? key.cert() : copy.cert();
        // Failures are counted in an atomic, so the threads share nothing else that they write
        // themselves, and the total is checked once after they have joined.
        if (!select_signing_key(c, T + 1, std::nullopt, SigningUse::Signing, profile())) ++failures;
        if (!select_encryption_key(c, T + 1, profile(), 0)) ++failures;
        if (!select_verification_keys(c, T + 1, {}, SigningUse::Signing, profile())) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// ---- S2K -----------------------------------------------------------------------------

TEST(S2k, ParameterBoundsAreErrors) {
  S2k s;
  s.type = S2k::Type::Argon2;
  s.salt.assign(16, 1);
  struct Case {
    // Passes, lanes and the memory exponent, where m means 2 to the power m KiB.
    std::uint8_t t, p, m;
    std::string want;
  };
  // Argon2 needs at least 8 KiB per lane. One lane is satisfied by exponent 3, exactly 8 KiB,
  // while four lanes need 32 KiB and exponent 4 gives just 16. Exponent 32 is one above the
  // largest allowed value.
  const Case cases[] = {
      {1, 1, 3, ""},
      {0, 1, 10, "Invalid Argon2 parameters: zero passes"},
      {1, 0, 10, "Invalid Argon2 parameters: zero parallelism"},
      {1, 4, 4, "Invalid Argon2 parameters: memory exponent 4"},
      {1, 1, 32, "Invalid Argon2 parameters: memory exponent 32"},
  };
  for (const auto& c : cases) {
    s.t = c.t;
    s.p = c.p;
    s.m = c.m;
    auto r = derive_s2k_key(s, base::as_bytes("pw"), 32);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want);
  }
  S2k unknown;
  // The cast makes a type value that the enumeration does not name, as could come from a parsed
  // packet, and it must lead to an error.
  unknown.type = S2k::Type(9);
  EXPECT_EQ(derive_s2k_key(unknown, base::as_bytes("pw"), 16).error().message(), "Unsupported S2K type 9");
  S2k bad_hash;
  bad_hash.type = S2k::Type::Salted;
  bad_hash.hash = 99;
  bad_hash.salt.assign(8, 0);
  EXPECT_EQ(derive_s2k_key(bad_hash, base::as_bytes("pw"), 16).error().message(),
            "Unsupported S2K hash algorithm Unknown hash algorithm 99");
}

TEST(S2k, IteratedMatchesTheDefinition) {
  // 65536 bytes of salt||passphrase repeated, SHA2-256, first 16 bytes.
  S2k s;
  s.type = S2k::Type::Iterated;
  s.hash = hash::kSha256;
  s.salt = {1, 2, 3, 4, 5, 6, 7, 8};
  s.count = 96;
  // The low four bits plus 16 are shifted left by the high four bits plus 6: for 96 that is 16 <<
  // 12, or 65536.
  EXPECT_EQ(s.decoded_count(), 65536u);
  Bytes input;
  // The repeated unit has ten bytes, so the loop stops at 65540 and the resize cuts the last
  // repetition after six bytes.
  while (input.size() < 65536)
    for (int b : {1, 2, 3, 4, 5, 6, 7, 8, int('p'), int('w')}) input.push_back(b);
  input.resize(65536);
  Bytes want = *digest(hash::kSha256, input);
  want.resize(16);
  auto got = derive_s2k_key(s, base::as_bytes("pw"), 16);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->span().begin(), got->span().end()), want);
}

// The hashed S2K forms against their definition written out byte by byte:
// hash context i hashes i zero octets, then salt||passphrase repeated up to
// the count (at least once whole), and the digests are joined.
TEST(S2k, HashedFormsMatchTheDefinition) {
  struct Case {
    const char* name;
    S2k::Type type;
    std::uint8_t hash;
    std::uint8_t count;
    std::size_t passphrase_size;
    std::size_t key_size;
  };
  // SHA-1 gives 20 bytes, so its rows for 32 and 24 bytes need a second hash context. The row with
  // count 0 decodes to 1024 octets, fewer than the 2008 of salt and passphrase, so the whole input
  // is hashed once.
  const Case cases[] = {
      {"IteratedLongCount", S2k::Type::Iterated, hash::kSha256, 224, 13, 32},       // 16 MiB, past one block
      {"IteratedCountNotWhole", S2k::Type::Iterated, hash::kSha256, 97, 9, 16},     // count ends inside a repetition
      {"IteratedInputOverCount", S2k::Type::Iterated, hash::kSha256, 0, 2000, 16},  // 1024 < input: input once
      {"IteratedTwoContexts", S2k::Type::Iterated, hash::kSha1, 100, 11, 32},       // 20-byte digests, 32-byte key
      {"IteratedEmptyPassphrase", S2k::Type::Iterated, hash::kSha256, 96, 0, 16},
      {"Salted", S2k::Type::Salted, hash::kSha256, 0, 10, 32},
      {"SimpleTwoContexts", S2k::Type::Simple, hash::kSha1, 0, 10, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    S2k s;
    s.type = c.type;
    s.hash = c.hash;
    s.count = c.count;
    // The simple form has no salt, so its repeated unit is the passphrase alone.
    if (c.type != S2k::Type::Simple) s.salt = {9, 8, 7, 6, 5, 4, 3, 2};
    Bytes passphrase(c.passphrase_size);
    for (std::size_t i = 0; i < passphrase.size(); ++i) passphrase[i] = std::uint8_t('a' + i % 26);
    Bytes unit = s.salt;
    put(unit, passphrase);
    std::size_t total = unit.size();
    // Salted and simple forms hash the unit once; just the iterated form has a count, and it never
    // cuts the unit short.
    if (c.type == S2k::Type::Iterated) total = std::max<std::size_t>(s.decoded_count(), unit.size());
    Bytes want;
    // The index serves both as context number and as count of leading zero octets. For a 32-byte
    // key with SHA-1 it runs for 0 and 1, giving 40 bytes that are then cut to 32.
    for (std::size_t i = 0; want.size() < c.key_size; ++i) {
      Bytes hashed(i, 0);
      // The zero octets come in addition to total and do not use up any of the count. The test for
      // an empty unit keeps the modulo from dividing by zero.
      for (std::size_t n = 0; n < total && !unit.empty(); ++n) hashed.push_back(unit[n % unit.size()]);
      put(want, *digest(c.hash, hashed));
    }
    want.resize(c.key_size);
    auto got = derive_s2k_key(s, passphrase, c.key_size);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(Bytes(got->span().begin(), got->span().end()), want);
  }
}

}  // namespace
}  // namespace ostrel::openpgp
