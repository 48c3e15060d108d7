#include "ostrel/srp/srp.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/srp.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "base/encoding.h"

namespace ostrel::srp {
namespace {

// A 2048-bit safe prime with N mod 8 = 3, big-endian hex.
constexpr std::string_view kModulusHex =
    "F40279A5FB09D62970441FAF485C5CDD8C76DB66FBCE1D9284E3B4E6D4A54B4060407A33FF64B7C68EE01B26D54043AD13939A5382372E77076DD80ADA43C3D2838E29D0DF8E80A5E8C48BEE1F804BA7768B58E7E14356C94658109D2AEABEFD1D1D963441A1008D3DC9A8359F125B6C1A19E6E6DDC218A75D8CAA53B684567E3F7EEBA499C0CB28C670764962649AED952F63F5D26FAA4FCA2365EA9928AA5EAE91BBB6B6ED5969FF1C87E6C359EF6E67FCB370A95536CC94842ABA077B10BA7D5A9009169281C96C2177FF2344743EBE3CC89033EE220625473DEFDDA5F523A1A000F9FD6F8DA99D1DECBBF09B356943F25B062E047EA7B9DD6BBF0D220EDB";

SrpBytes modulus() {
  auto be = *base::hex_decode(kModulusHex);
  SrpBytes out{};
  std::reverse_copy(be.begin(), be.end(), out.begin());
  return out;
}

std::string hex(std::span<const std::uint8_t> b) { return base::hex_encode(b); }

// Runs the independent reference server and returns its output line.
std::string reference(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 " SRP_REFERENCE_SCRIPT;
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(pclose(p), 0) << cmd;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string error_text(const base::Error& e) { return e.message(); }

TEST(ExpandHash, EmptyInputIsFourDigestsOfSingleBytes) {
  // SHA-512 of the single bytes 0x00, 0x01, 0x02 and 0x03, concatenated.
  constexpr std::string_view kWant =
      "b8244d028981d693af7b456af8efa4cad63d282e19ff14942c246e50d9351d22704a802a71c3580b6370de4ceb293c324a8423342557d4e5c38438f0e36910ee"
      "7b54b66836c1fbdd13d2441d9e1434dc62ca677fb68f5fe66a464baadecdbd00576f8d6b5ac3bcc80844b7d50b1cc6603444bbe7cfcf8fc0aa1ee3c636d9e339"
      "fab848c9b657a853ee37c09cbfdd149d0b3807b191dde9b623ccd95281dd18705b48c89b1503903845bba5753945351fe6b454852760f73529cf01ca8f69dcca"
      "e45bf5817ddf94aa2f7a407071f0eedc6beb98f768b4cd33d1176d44d1563a45a5d7212290eb7670c6786b13591aedac86478993895e8b24e612014abaa6ba04";
  EXPECT_EQ(hex(expand_hash({})), kWant);
}

// The 2048-bit group of RFC 5054, as OpenSSL carries it: a safe prime with
// N mod 8 = 3, so it passes every check.
TEST(CheckModulus, AcceptsTheRfc5054Group) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const SRP_gN* gn = SRP_get_default_gN("2048");
#pragma GCC diagnostic pop
  ASSERT_NE(gn, nullptr);
  SrpBytes n{};
  ASSERT_EQ(BN_bn2lebinpad(gn->N, n.data(), static_cast<int>(n.size())), 256);
  auto r = check_srp_modulus(n);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A corrupted copy fails.
  n[100] ^= 0x10;
  EXPECT_FALSE(check_srp_modulus(n).has_value());
}

TEST(CheckModulus, Rejections) {
  SrpBytes good = modulus();
  struct Case {
    const char* name;
    std::function<void(SrpBytes&)> change;
    std::string want;  // empty: accepted
  } cases[] = {
      {"Valid", [](SrpBytes&) {}, ""},
      {"Even", [](SrpBytes& n) { n[0] = 0x0A; }, "Invalid SRP modulus: modulus is not odd"},
      {"BitCheck", [](SrpBytes& n) { n[0] = 0x07; }, "Invalid SRP modulus: modulus did not pass bit check"},
      {"NotSafePrime", [](SrpBytes& n) { n[0] = 0x0B; }, "Invalid SRP modulus: modulus is not a safe prime"},
  };
  for (auto& c : cases) {
    SrpBytes n = good;
    c.change(n);
    auto r = check_srp_modulus(n);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->n, good);
      EXPECT_EQ(r->n_minus_one[0], good[0] - 1);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(error_text(r.error()), c.want) << c.name;
      ASSERT_NE(r.error().find<SrpError>(), nullptr);
      EXPECT_EQ(r.error().find<SrpError>()->kind, SrpErrorKind::InvalidModulus);
    }
  }
  std::vector<std::uint8_t> short_modulus(good.begin(), good.end() - 1);
  EXPECT_EQ(check_srp_modulus(short_modulus).error().message(), "Invalid SRP modulus: invalid modulus length");
}

const std::uint8_t kSalt10[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

TEST(HashPassword, MatchesTheReferenceForEveryVersion) {
  SrpBytes n = modulus();
  for (int version = 0; version <= 4; ++version) {
    auto x = hash_srp_password(static_cast<std::uint8_t>(version), "Jo.Doe", "correct horse", kSalt10, n);
    ASSERT_TRUE(x.has_value()) << version << ": " << x.error().message();
    std::string want = reference({"x", std::to_string(version), "Jo.Doe", "correct horse", hex(kSalt10), hex(n),
                                  std::string(srp_salt_suffix())});
    EXPECT_EQ(hex(x->span()), want) << "version " << version;
  }
}

TEST(HashPassword, VersionRulesAndErrors) {
  SrpBytes n = modulus();
  auto v3 = hash_srp_password(3, std::nullopt, "pw", kSalt10, n);
  auto v4 = hash_srp_password(4, std::nullopt, "pw", kSalt10, n);
  ASSERT_TRUE(v3 && v4);
  EXPECT_TRUE(*v3 == *v4);

  auto a = hash_srp_password(2, "Jo.Doe", "pw", {}, n);
  auto b = hash_srp_password(2, "jo-doe", "pw", {}, n);
  auto c = hash_srp_password(2, "JODOE", "pw", {}, n);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(*a == *c);

  struct Case {
    std::uint8_t version;
    std::optional<std::string_view> user;
    std::size_t salt_len, modulus_len;
    const char* want;
  } cases[] = {
      {2, std::nullopt, 10, 256, "Missing username: version 2 requires a username for the password hash"},
      {0, "", 10, 256, "Missing username: version 0 requires a username for the password hash"},
      {3, std::nullopt, 10, 255, "Invalid SRP modulus: invalid modulus length"},
      {4, std::nullopt, 9, 256, "Invalid SRP salt: wrong size"},
      {5, std::nullopt, 10, 256, "The SRP protocol version is not supported by this implementation"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> salt(c.salt_len, 7);
    std::vector<std::uint8_t> mod(n.begin(), n.begin() + c.modulus_len);
    auto r = hash_srp_password(c.version, c.user, "pw", salt, mod);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Proofs, AgreeWithAnIndependentServer) {
  SrpBytes n = modulus();
  const std::string b_secret = std::string(60, '3') + "1f";  // little-endian hex of the server secret
  for (int version : {1, 4}) {
    std::string v = std::to_string(version);
    std::vector<std::string> common = {v, "alice", "extra secret", hex(kSalt10), hex(n), b_secret,
                                       std::string(srp_salt_suffix())};
    std::vector<std::string> begin = {"begin"};
    begin.insert(begin.end(), common.begin(), common.end());
    auto b = *base::hex_decode(reference(begin));

    auto proofs = generate_srp_proofs(static_cast<std::uint8_t>(version), "alice", "extra secret", n, kSalt10, b);
    ASSERT_TRUE(proofs.has_value()) << proofs.error().message();

    std::vector<std::string> verify = {"verify"};
    verify.insert(verify.end(), common.begin(), common.end());
    verify.push_back(hex(proofs->client_ephemeral));
    verify.push_back(hex(proofs->client_proof));
    EXPECT_EQ(reference(verify), "ok " + hex(proofs->expected_server_proof)) << "version " << version;

    auto wrong = generate_srp_proofs(static_cast<std::uint8_t>(version), "alice", "wrong", n, kSalt10, b);
    ASSERT_TRUE(wrong.has_value());
    verify[verify.size() - 2] = hex(wrong->client_ephemeral);
    verify.back() = hex(wrong->client_proof);
    EXPECT_EQ(reference(verify), "bad");

    auto again = generate_srp_proofs(static_cast<std::uint8_t>(version), "alice", "extra secret", n, kSalt10, b);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->client_ephemeral, proofs->client_ephemeral);
    EXPECT_NE(again->client_proof, proofs->client_proof);
    EXPECT_EQ(proofs->client_ephemeral_base64().size(), 344u);
  }
}

TEST(Proofs, RefuseBadServerEphemeralsAndVersions) {
  SrpBytes n = modulus();
  SrpBytes zero{};
  EXPECT_EQ(generate_srp_proofs(4, std::nullopt, "pw", n, kSalt10, zero).error().message(),
            "Invalid SRP server ephemeral");
  EXPECT_EQ(generate_srp_proofs(4, std::nullopt, "pw", n, kSalt10, n).error().message(),
            "Invalid SRP server ephemeral");
  EXPECT_EQ(generate_srp_proofs(5, std::nullopt, "pw", n, kSalt10, n).error().message(),
            "The SRP protocol version is not supported by this implementation");
}

TEST(KeyPassword, SaltLengthAndFormat) {
  for (std::size_t len : {15u, 17u}) {
    std::vector<std::uint8_t> salt(len, 1);
    auto r = hash_key_password("pw", salt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid salt provided");
    EXPECT_EQ(r.error().find<KeyHashError>()->kind, KeyHashErrorKind::InvalidSalt);
  }
  std::vector<std::uint8_t> salt(16);
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 17);
  auto r = hash_key_password("key password", salt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->size(), 60u);
  EXPECT_TRUE(r->view().starts_with("$2y$10$"));
  // The salt text is bcrypt's base64 of the 16 bytes.
  EXPECT_EQ(r->view().substr(7, 22), bcrypt_base64_encode(salt).substr(0, 22));
}

TEST(BcryptBase64, RoundTrips) {
  std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x10, 0x83, 0x41};
  auto text = bcrypt_base64_encode(bytes);
  EXPECT_EQ(text, ".N6OeyC");  // standard base64 "AP8Qg0E" in the bcrypt alphabet
  EXPECT_EQ(*bcrypt_base64_decode(text), bytes);
  EXPECT_FALSE(bcrypt_base64_decode("ab+c").has_value());
}

}  // namespace
}  // namespace ostrel::srp
