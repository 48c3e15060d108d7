#include "ostrel/kivo_totp/totp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/encoding.h"

namespace ostrel::kivo_totp {
namespace {

using Kind = TotpError::Kind;

std::string b32(std::string_view ascii) { return base::base32_encode(base::as_bytes(ascii), false); }

TotpDefinition definition(std::string secret, std::optional<TotpAlgorithm> algorithm = std::nullopt,
                          std::optional<std::uint8_t> digits = std::nullopt,
                          std::optional<std::uint16_t> period = std::nullopt) {
  TotpDefinition d;
  d.secret = base::SecretString(secret);
  d.algorithm = algorithm;
  d.digits = digits;
  d.period = period;
  return d;
}

std::string code(const TotpDefinition& d, std::uint64_t time) {
  auto r = generate_token(d, time);
  return r ? std::string(r->view()) : "error: " + r.error().to_string();
}

struct RfcCase {
  std::uint64_t time;
  const char* sha1;
  const char* sha256;
  const char* sha512;
};

// The reference values of RFC 6238, appendix B (8 digits, 30-second steps).
constexpr RfcCase kRfc6238[] = {
    {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
    {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
    {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
};

TEST(GenerateToken, Rfc6238Vectors) {
  const std::string s1 = b32("12345678901234567890");
  const std::string s256 = b32("12345678901234567890123456789012");
  const std::string s512 = b32("1234567890123456789012345678901234567890123456789012345678901234");
  for (const RfcCase& c : kRfc6238) {
    EXPECT_EQ(code(definition(s1, TotpAlgorithm::SHA1, 8), c.time), c.sha1) << c.time;
    EXPECT_EQ(code(definition(s256, TotpAlgorithm::SHA256, 8), c.time), c.sha256) << c.time;
    EXPECT_EQ(code(definition(s512, TotpAlgorithm::SHA512, 8), c.time), c.sha512) << c.time;
  }
}

TEST(GenerateToken, Rfc4226Vectors) {
  // HOTP values for counters 0 to 9; a TOTP time of 30·n gives counter n.
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  const TotpDefinition d = definition(b32("12345678901234567890"));
  for (int n = 0; n < 10; ++n) EXPECT_EQ(code(d, 30 * n + 29), want[n]) << n;
}

TEST(GenerateToken, SecretSpellingsGiveTheSameCode) {
  const std::string want = code(definition("JBSWY3DPEHPK3PXP"), 1700000000);
  for (const char* s : {"jbswy3dpehpk3pxp", "JBSW Y3DP EHPK 3PXP", "JBSW-Y3DP-EHPK-3PXP", "JBSW_Y3DP_EHPK_3PXP",
                        "JBSWY3DPEHPK3PXP====", "jbsw y3dp-ehpk_3pxp=="}) {
    EXPECT_EQ(code(definition(s), 1700000000), want) << s;
  }
}

TEST(SecretKeyBytes, DecodesLenientBase32OrTakesTheText) {
  EXPECT_EQ(base::hex_encode(secret_key_bytes("MZXW6").span()), "666f6f");  // 25 bits: 3 bytes, 1 bit dropped
  EXPECT_EQ(base::hex_encode(secret_key_bytes("MZXW6YQ").span()), "666f6f62");
  EXPECT_EQ(base::hex_encode(secret_key_bytes("m").span()), "");
  EXPECT_EQ(base::hex_encode(secret_key_bytes("").span()), "");
  // Outside the alphabet: the normalised text is the key.
  EXPECT_EQ(secret_key_bytes("ab-c 189=").view(), "ABC189");
  // Tabs are not removed, so the text is not base32.
  EXPECT_EQ(secret_key_bytes("MZ\tXW").view(), "MZ\tXW");
  EXPECT_EQ(secret_key_bytes("é1").view(), "é1");
}

TEST(GenerateToken, DefaultsAndDigits) {
  const std::string s1 = b32("12345678901234567890");
  EXPECT_EQ(code(definition(s1), 59), "287082");                             // SHA1, 6 digits, 30 s
  EXPECT_EQ(code(definition(s1, std::nullopt, 8), 1111111109), "07081804");  // leading zero kept
  EXPECT_EQ(code(definition(s1, std::nullopt, 1), 59), "2");
  EXPECT_EQ(code(definition(s1, std::nullopt, 9), 59), "094287082");
}

TEST(GenerateToken, ChangesAtMultiplesOfThePeriod) {
  const TotpDefinition d = definition("JBSWY3DPEHPK3PXP", std::nullopt, std::nullopt, 45);
  EXPECT_EQ(code(d, 900), code(d, 944));
  EXPECT_NE(code(d, 944), code(d, 945));
  EXPECT_EQ(code(d, 945), code(d, 989));
}

TEST(GenerateToken, NonBase32AndEmptySecretsStillGiveCodes) {
  for (const char* s : {"", "0189", "not base32!", "пароль"}) {
    auto r = generate_token(definition(s), 0);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_EQ(r->size(), 6u);
  }
}

// The same codes from an independent implementation, oathtool.
std::string oathtool(const std::string& args) {
  FILE* p = popen(("oathtool " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct OathCase {
  const char* name;
  const char* secret;  // as a user writes it
  std::uint64_t time;
  std::optional<TotpAlgorithm> algorithm;
  std::optional<std::uint8_t> digits;
  std::optional<std::uint16_t> period;
  const char* flags;
};

void PrintTo(const OathCase& c, std::ostream* os) { *os << c.name; }

const OathCase kOathCases[] = {
    {"Plain", "JBSWY3DPEHPK3PXP", 1700000000, {}, {}, {}, "--totp"},
    {"LowerCase", "jbswy3dpehpk3pxp", 1234567890, {}, {}, {}, "--totp"},
    {"Spaces", "gezd gnbv gy3t qojq gezd gnbv gy3t qojq", 59, {}, {}, {}, "--totp"},
    {"Unpadded", "MFRGGZDFMZTWQ2LK", 1111111111, {}, {}, {}, "--totp"},
    {"Sha256EightDigits",
     "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA",
     2000000000,
     TotpAlgorithm::SHA256,
     8,
     {},
     "--totp=sha256 -d 8"},
    {"Sha512Period60", "jbsw y3dp ehpk 3pxp", 1111111111, TotpAlgorithm::SHA512, 8, 60, "--totp=sha512 -d 8 -s 60"},
    {"Period10", "KRSXG5CTMVRXEZLUKN2XAZLSKNSWG4TFOQ", 987654321, {}, 7, 10, "--totp -d 7 -s 10"},
    {"EpochStart", "JBSWY3DPEHPK3PXP", 0, {}, {}, {}, "--totp"},
};

class Oathtool : public testing::TestWithParam<OathCase> {};

TEST_P(Oathtool, AgreesWithOurCodes) {
  const OathCase& c = GetParam();
  const std::string ours = code(definition(c.secret, c.algorithm, c.digits, c.period), c.time);
  const std::string theirs =
      oathtool(std::string(c.flags) + " -b -N @" + std::to_string(c.time) + " '" + c.secret + "'");
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(All, Oathtool, testing::ValuesIn(kOathCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct ErrorCase {
  const char* name;
  std::string value;
  Kind kind;
  std::string text;
  std::string text_form;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

const ErrorCase kErrorCases[] = {
    {"OtherScheme", "https://example.com/x?secret=A", Kind::InvalidScheme, "https", "InvalidScheme(\"https\")"},
    {"SchemeLowerCased", "MAILTO:someone", Kind::InvalidScheme, "mailto", "InvalidScheme(\"mailto\")"},
    {"Hotp", "otpauth://hotp/x?secret=A", Kind::InvalidAuthority, "hotp", "InvalidAuthority(\"hotp\")"},
    {"AuthorityWithPort", "otpauth://totp:99/x?secret=A", Kind::InvalidAuthority, "totp:99",
     "InvalidAuthority(\"totp:99\")"},
    {"NoDoubleSlash", "otpauth:totp?secret=A", Kind::NoAuthority, "", "NoAuthority"},
    {"EmptyAuthority", "otpauth:///x?secret=A", Kind::NoAuthority, "", "NoAuthority"},
    {"NoQuery", "otpauth://totp/x", Kind::NoQueries, "", "NoQueries"},
    {"NoSecret", "otpauth://totp/x?issuer=A", Kind::NoSecret, "", "NoSecret"},
    {"SecretCapitalS", "otpauth://totp/x?Secret=ABC", Kind::NoSecret, "", "NoSecret"},
    {"SecretWithoutEquals", "otpauth://totp/x?secret", Kind::NoSecret, "", "NoSecret"},
    {"LastSecretHasNoValue", "otpauth://totp/x?secret=ABC&secret", Kind::NoSecret, "", "NoSecret"},
    {"NotUtf8Parameter", "otpauth://totp/x?secret=ABC&issuer=%FF", Kind::NoSecret, "", "NoSecret"},
    {"EmptySecret", "otpauth://totp/x?secret=", Kind::EmptySecret, "", "EmptySecret"},
    {"Algorithm", "otpauth://totp/x?secret=A&algorithm=md5", Kind::InvalidAlgorithm, "md5",
     "InvalidAlgorithm(\"md5\")"},
    {"AlgorithmNullInCapitals", "otpauth://totp/x?secret=A&algorithm=NULL", Kind::InvalidAlgorithm, "NULL",
     "InvalidAlgorithm(\"NULL\")"},
    {"AlgorithmEscaped", "otpauth://totp/x?secret=A&algorithm=a%22b%5C%0A", Kind::InvalidAlgorithm, "a\"b\\\n",
     "InvalidAlgorithm(\"a\\\"b\\\\\\n\")"},
    {"DigitsZero", "otpauth://totp/x?secret=A&digits=0", Kind::InvalidDigits, "", "InvalidDigits"},
    {"DigitsTen", "otpauth://totp/x?secret=A&digits=10", Kind::InvalidDigits, "", "InvalidDigits"},
    {"DigitsNegative", "otpauth://totp/x?secret=A&digits=-6", Kind::InvalidDigits, "", "InvalidDigits"},
    {"DigitsEmpty", "otpauth://totp/x?secret=A&digits=", Kind::InvalidDigits, "", "InvalidDigits"},
    {"DigitsPlusOnly", "otpauth://totp/x?secret=A&digits=%2B", Kind::InvalidDigits, "", "InvalidDigits"},
    {"DigitsOverflow", "otpauth://totp/x?secret=A&digits=256", Kind::InvalidDigits, "", "InvalidDigits"},
    {"PeriodZero", "otpauth://totp/x?secret=A&period=0", Kind::InvalidPeriod, "", "InvalidPeriod"},
    {"PeriodTooLarge", "otpauth://totp/x?secret=A&period=65536", Kind::InvalidPeriod, "", "InvalidPeriod"},
    {"PeriodLetters", "otpauth://totp/x?secret=A&period=30s", Kind::InvalidPeriod, "", "InvalidPeriod"},
};

class ParseTotpUriError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseTotpUriError, GivesTheError) {
  const ErrorCase& c = GetParam();
  auto r = parse_totp_uri(c.value);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, c.kind);
  EXPECT_EQ(r.error().text, c.text);
  EXPECT_EQ(r.error().to_string(), c.text_form);
}

INSTANTIATE_TEST_SUITE_P(All, ParseTotpUriError, testing::ValuesIn(kErrorCases),
                         [](const auto& i) { return std::string(i.param.name); });

struct ParseCase {
  const char* name;
  std::string value;
  std::string secret;
  std::optional<std::string> label, issuer;
  std::optional<TotpAlgorithm> algorithm = std::nullopt;
  std::optional<std::uint8_t> digits = std::nullopt;
  std::optional<std::uint16_t> period = std::nullopt;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

const ParseCase kParseCases[] = {
    {"BareSecret", "JBSWY3DPEHPK3PXP", "JBSWY3DPEHPK3PXP", {}, {}},
    {"BareWithWhiteSpace", " jbsw y3dp\tehpk\n3pxp\u00a0", "jbswy3dpehpk3pxp", {}, {}},
    {"Empty", "", "", {}, {}},
    {"OnlySpaces", "   ", "", {}, {}},
    // A space in the authority makes the URL parser fail: a bare secret.
    {"UnparsableUri", "otpauth://to tp/x?secret=A", "otpauth://totp/x?secret=A", {}, {}},
    {"Full", "otpauth://totp/ACME:alice@example.com?secret=JBSW&issuer=ACME&algorithm=sha256&digits=8&period=60",
     "JBSW", "alice@example.com", "ACME", TotpAlgorithm::SHA256, 8, 60},
    {"CapitalSchemeAndAuthority", "OTPAUTH://TOTP/x?secret=A", "A", "x", {}},
    {"SurroundingSpacesStripped", "  otpauth://totp/x?secret=A  ", "A", "x", {}},
    {"SecretKeptAsWritten", "otpauth://totp/x?secret=jbsw%20y3dp%3D%3D", "jbsw y3dp==", "x", {}},
    {"PlusIsSpace", "otpauth://totp/x?secret=a+b&issuer=Big+Co", "a b", "x", "Big Co"},
    {"SecondSecretWins", "otpauth://totp/x?secret=FIRST&secret=SECOND", "SECOND", "x", {}},
    {"NotUtf8UnknownKeyIgnored", "otpauth://totp/x?secret=A&other=%FF", "A", "x", {}},
    {"PercentWithoutHexStays", "otpauth://totp/x?secret=A%G1", "A%G1", "x", {}},
    {"FragmentIgnored", "otpauth://totp/x?secret=A#frag", "A", "x", {}},
    {"DigitsWithPlus", "otpauth://totp/x?secret=A&digits=%2B6", "A", "x", {}, {}, 6},
    {"DigitsLeadingZero", "otpauth://totp/x?secret=A&digits=09", "A", "x", {}, {}, 9},
    {"NullLeavesUnset", "otpauth://totp/x?secret=A&digits=null&period=null&algorithm=null", "A", "x", {}},
    {"PeriodMax", "otpauth://totp/x?secret=A&period=65535", "A", "x", {}, {}, {}, 65535},
    {"AlgorithmUpperCasedFully",
     "otpauth://totp/x?secret=A&algorithm=%C5%BFha512",
     "A",
     "x",
     {},
     TotpAlgorithm::SHA512},
    {"IssuerEqualsPrefix", "otpauth://totp/ACME:bob?secret=A&issuer=ACME", "A", "bob", "ACME"},
    {"IssuerDiffers", "otpauth://totp/ACME:bob?secret=A&issuer=Other", "A", "ACME:bob", "Other"},
    {"IssuerFromLabel", "otpauth://totp/ACME:bob?secret=A", "A", "bob", "ACME"},
    {"EncodedColon", "otpauth://totp/ACME%3Abob?secret=A", "A", "bob", "ACME"},
    {"EncodedColonIssuerDiffers", "otpauth://totp/ACME%3Abob?secret=A&issuer=X", "A", "ACME:bob", "X"},
    {"LabelTrimmed", "otpauth://totp/%20ACME%20:%20bob%20?secret=A", "A", "bob", "ACME"},
    {"EmptyQueryIssuerKept", "otpauth://totp/ACME:bob?secret=A&issuer=", "A", "ACME:bob", ""},
    {"LabelWithoutColon", "otpauth://totp/bob%40example.com?secret=A", "A", "bob@example.com", {}},
    {"LastSegment", "otpauth://totp/a/b/ACME:carol?secret=A", "A", "carol", "ACME"},
    {"TrailingSlash", "otpauth://totp/ACME:bob/?secret=A", "A", {}, {}},
    {"TrailingSlashQueryIssuer", "otpauth://totp/ACME:bob/?secret=A&issuer=Q", "A", {}, "Q"},
    {"NoPath", "otpauth://totp?secret=A", "A", {}, {}},
    {"LabelNotUtf8Raw", "otpauth://totp/ACME:%FF?secret=A", "A", "%FF", "ACME"},
    {"WholeLabelNotUtf8", "otpauth://totp/x%FF?secret=A", "A", "x%FF", {}},
    {"BlankPrefix", "otpauth://totp/%20:bob?secret=A", "A", "bob", {}},
    {"UnicodeLabel", "otpauth://totp/Bänk:jürgen?secret=A", "A", "jürgen", "Bänk"},
};

class ParseTotpUri : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTotpUri, ReadsTheDefinition) {
  const ParseCase& c = GetParam();
  auto r = parse_totp_uri(c.value);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->secret.view(), c.secret);
  EXPECT_EQ(r->label, c.label);
  EXPECT_EQ(r->issuer, c.issuer);
  EXPECT_EQ(r->algorithm, c.algorithm);
  EXPECT_EQ(r->digits, c.digits);
  EXPECT_EQ(r->period, c.period);
}

INSTANTIATE_TEST_SUITE_P(All, ParseTotpUri, testing::ValuesIn(kParseCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(TotpErrorText, NamesAndEscapes) {
  EXPECT_EQ((TotpError{Kind::NotTotpUri, ""}).to_string(), "NotTotpUri");
  EXPECT_EQ((TotpError{Kind::SecretParseError, ""}).to_string(), "SecretParseError");
  EXPECT_EQ((TotpError{Kind::URLParseError, "bad\x01"}).to_string(), "URLParseError(\"bad\\u{1}\")");
  EXPECT_EQ((TotpError{Kind::InvalidScheme, "tab\there"}).to_string(), "InvalidScheme(\"tab\\there\")");
  const base::Error e = to_error(TotpError{Kind::InvalidScheme, "http"});
  EXPECT_EQ(e.message(), "InvalidScheme(\"http\")");
  ASSERT_NE(e.find<TotpError>(), nullptr);
  EXPECT_EQ(e.find<TotpError>()->kind, Kind::InvalidScheme);
}

}  // namespace
}  // namespace ostrel::kivo_totp
