/*
 * Runs the offline TOTP command at fixed times and compares the outcome exactly: the bare code,
 * the JSON, or the chain of error messages. The time is an argument, so no case depends on the
 * clock. One table drives the parameterised test, and a separate test covers the JSON serializer
 * alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/offline/totp.h"

namespace kivo::cli {
namespace {

constexpr std::string_view kParseFailure =
    "Failed to parse TOTP URI or secret. Please provide a valid TOTP URI (otpauth://...) or base32 secret";

struct TotpOutputCase {
  const char* name;
  std::string input;
  bool json;
  std::uint64_t now;
  std::string want;                // output, when it succeeds
  std::vector<std::string> error;  // message chain, when it fails
};

void PrintTo(const TotpOutputCase& c, std::ostream* os) { *os << c.name; }

// Time 59 lies in the second 30-second step (59 / 30 = 1), whose eight-digit code 94287082
// shortens to its last six digits, 287082. The eight-digit case shows that a leading zero is kept.
const TotpOutputCase kTotpOutputCases[] = {
    // RFC 6238's SHA-1 key "12345678901234567890" in base32.
    {"Human", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", false, 59, "287082\n", {}},
    {"Json", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", true, 59, "{\n  \"token\": \"287082\"\n}\n", {}},
    {"LowerCaseWithSpaces", " gezd gnbv gy3t qojq gezd gnbv gy3t qojq ", false, 59, "287082\n", {}},
    {"UriEightDigits",
     "otpauth://totp/ACME:a?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8",
     false,
     1111111109,
     "07081804\n",
     {}},
    {"UriWithSurroundingSpaces",
     "  otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ  ",
     false,
     59,
     "287082\n",
     {}},
    {"OnlySpaces", "  \t ", false, 0, "", {"Empty secret or URI"}},
    {"Empty", "", false, 0, "", {"Empty secret or URI"}},
    {"OtherScheme",
     "https://example.com/?secret=A",
     false,
     0,
     "",
     {std::string(kParseFailure), "InvalidScheme(\"https\")"}},
    {"EmptySecret", "otpauth://totp/x?secret=", true, 0, "", {std::string(kParseFailure), "EmptySecret"}},
};

class TotpGenerateOutput : public testing::TestWithParam<TotpOutputCase> {};

TEST_P(TotpGenerateOutput, IsExact) {
  const TotpOutputCase& c = GetParam();
  auto out = totp_generate_output(c.input, c.json, c.now);
  // An empty error list means that success is expected; for a failing case, want is not looked at.
  if (c.error.empty()) {
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->view(), c.want);
  } else {
    ASSERT_FALSE(out.has_value());
    // The outermost message comes first, then its causes, so blank input gives a chain of one and
    // a wrong scheme a chain of two.
    std::vector<std::string> chain{out.error().message()};
    for (const std::string& m : out.error().cause_messages()) chain.push_back(m);
    EXPECT_EQ(chain, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(All, TotpGenerateOutput, testing::ValuesIn(kTotpOutputCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(SerializeTokenOutput, OneMember) {
  // The token has to be a JSON string: as a number, 012345 would lose its leading zero.
  EXPECT_EQ(serialize_token_output("012345")->view(), "{\n  \"token\": \"012345\"\n}");
}

}  // namespace
}  // namespace kivo::cli
