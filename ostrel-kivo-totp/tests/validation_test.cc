#include "ostrel/kivo_totp/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::kivo_totp {
namespace {

std::vector<std::string> chain(const base::Error& e) {
  std::vector<std::string> out{e.message()};
  for (const std::string& m : e.cause_messages()) out.push_back(m);
  return out;
}

struct ValidateCase {
  const char* name;
  std::string value;
  std::vector<std::string> error;  // empty: passes
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

const ValidateCase kValidateCases[] = {
    {"Empty", "", {}},
    {"BareSecret", "JBSWY3DPEHPK3PXP", {}},
    {"NotBase32Passes", "0189 not base32", {}},
    {"Uri", "otpauth://totp/x?secret=JBSWY3DPEHPK3PXP", {}},
    {"Spaces", "   ", {"Invalid TOTP value. The TOTP secret cannot be empty"}},
    {"OtherScheme",
     "https://example.com",
     {"Invalid TOTP value. Expected an otpauth:// URI or a base32 secret", "InvalidScheme(\"https\")"}},
    {"EmptySecretParameter",
     "otpauth://totp/x?secret=",
     {"Invalid TOTP value. Expected an otpauth:// URI or a base32 secret", "EmptySecret"}},
    {"SecretIsEncodedSpace", "otpauth://totp/x?secret=%20", {"Invalid TOTP value. The TOTP secret cannot be empty"}},
};

class ValidateTotpValue : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTotpValue, ChecksTheValue) {
  const ValidateCase& c = GetParam();
  auto r = validate_totp_value(c.value);
  if (c.error.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(chain(r.error()), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ValidateTotpValue, testing::ValuesIn(kValidateCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CheckExtraField, TrimsAndChecks) {
  auto text = check_extra_field({"  note ", ExtraFieldInput::Text{"  hello  "}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->name, "note");
  EXPECT_EQ(std::get<ExtraFieldInput::Text>(text->content).value, "hello");

  auto hidden = check_extra_field({"pin", ExtraFieldInput::Hidden{"\t1234\n"}});
  EXPECT_EQ(std::get<ExtraFieldInput::Hidden>(hidden->content).value, "1234");

  auto stamp = check_extra_field({"when", ExtraFieldInput::Timestamp{-5}});
  EXPECT_EQ(std::get<ExtraFieldInput::Timestamp>(stamp->content).value, -5);

  // Spaces only are trimmed to the empty value, which passes.
  auto blank_totp = check_extra_field({"otp", ExtraFieldInput::Totp{"   "}});
  ASSERT_TRUE(blank_totp.has_value());
  EXPECT_EQ(std::get<ExtraFieldInput::Totp>(blank_totp->content).value, "");

  auto totp = check_extra_field({"otp", ExtraFieldInput::Totp{" JBSWY3DPEHPK3PXP "}});
  EXPECT_EQ(std::get<ExtraFieldInput::Totp>(totp->content).value, "JBSWY3DPEHPK3PXP");
}

TEST(CheckExtraField, Failures) {
  auto blank = check_extra_field({" \u3000 ", ExtraFieldInput::Text{"x"}});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(chain(blank.error()), std::vector<std::string>{"Field name cannot be empty or whitespace-only"});

  auto bad = check_extra_field({" otp ", ExtraFieldInput::Totp{"otpauth://totp/x?secret=%20"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(chain(bad.error()), (std::vector<std::string>{"Invalid TOTP value for field 'otp'",
                                                          "Invalid TOTP value. The TOTP secret cannot be empty"}));

  auto scheme = check_extra_field({"otp", ExtraFieldInput::Totp{"mailto:x"}});
  ASSERT_FALSE(scheme.has_value());
  EXPECT_EQ(chain(scheme.error()),
            (std::vector<std::string>{"Invalid TOTP value for field 'otp'",
                                      "Invalid TOTP value. Expected an otpauth:// URI or a base32 secret",
                                      "InvalidScheme(\"mailto\")"}));
}

}  // namespace
}  // namespace ostrel::kivo_totp
