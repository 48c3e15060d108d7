#include "tavik/app_version.h"

#include <gtest/gtest.h>

#include "tavik/common/sdk.h"
#include "tavik/error.h"

namespace tavik {
namespace {

TEST(ParseAppVersion, Parses) {
  struct Case {
    std::string_view text, platform, product, suffix, display;
    bool other = false;
  };
  const Case kCases[] = {
      {"Other", "", "", "", "Other", true},
      {"OTHER", "", "", "", "Other", true},
      {"oThEr", "", "", "", "Other", true},
      {"cli-kivo@2.8.1", "cli", "kivo", "", "cli-kivo@2.8.1"},
      {"Cli-Kivo@2.8.1", "cli", "kivo", "", "cli-kivo@2.8.1"},
      {"desktop-kivo-beta@1.2.3.4-rc.1+g1", "desktop", "kivo", "beta", "desktop-kivo-beta@1.2.3.4-rc.1+g1"},
      {"web-kivo@0.0.0+build.7", "web", "kivo", "", "web-kivo@0.0.0+build.7"},
  };
  for (const Case& c : kCases) {
    auto app = parse_app_version(c.text);
    ASSERT_TRUE(app.has_value()) << c.text << ": " << app.error().message();
    EXPECT_EQ(app->other, c.other);
    EXPECT_EQ(app->text(), c.display) << c.text;
    if (!c.other) {
      EXPECT_EQ(app->platform, c.platform);
      EXPECT_EQ(app->product, c.product);
      EXPECT_EQ(app->suffix.value_or(""), c.suffix);
    }
  }
  auto full = parse_app_version("desktop-kivo-beta@1.2.3.4-rc.1+g1");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->version, (SemVersion{1, 2, 3, "rc.1", "g1"}));
  EXPECT_EQ(full->build_number, 4u);
}

TEST(ParseAppVersion, Errors) {
  struct Case {
    std::string_view text, want;
  };
  const Case kCases[] = {
      {"cli-kivo", "incomplete app version: cli-kivo"},
      {"", "incomplete app version: "},
      {"cli-kivo@2.8", "incomplete semver: 2.8"},
      {"cli-kivo@1.2.3.4.5-rc", "incomplete semver: 1.2.3.4.5"},
      {"a-kivo-b-c@1.2.3", "invalid name: a-kivo-b-c"},
      {"kivo@1.2.3", "invalid name: kivo"},
      {"cli-Vault@1.2.3", "invalid product: Vault"},
      {"cli-kivo@01.2.3", "invalid leading zero in major version number"},
      {"cli-kivo@1.x.3", "unexpected character 'x' while parsing minor version number"},
      {"cli-kivo@1..3", "unexpected character '.' while parsing minor version number"},
      {"cli-kivo@1.2.3-", "unexpected end of input while parsing pre-release identifier"},
      {"cli-kivo@1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"cli-kivo@1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"cli-kivo@1.2.3+a_b", "unexpected character '_' after build metadata"},
      {"cli-kivo@1.2.3.x", "invalid digit found in string"},
      {"cli-kivo@1.2.3.", "cannot parse integer from empty string"},
      {"cli-kivo@1.2.3.18446744073709551616", "number too large to fit in target type"},
      {"cli-kivo@18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"cli-kivo-a\r\nX: y@2.8.1\r", "unexpected character '\r' after patch version number"},
  };
  for (const Case& c : kCases) {
    auto app = parse_app_version(c.text);
    ASSERT_FALSE(app.has_value()) << c.text;
    EXPECT_EQ(app.error().message(), c.want) << c.text;
  }
}

TEST(SdkVersion, ChecksNameThenVersion) {
  struct Case {
    std::string_view name, version, want_text, want_error;
  };
  const Case kCases[] = {
      {"cli", "1.2.3", "cli@1.2.3", ""},
      {"Kivo-CLI", "2.8.1.0", "kivo-cli@2.8.1.0", ""},
      {"cli", "1..3", "cli@1..3", ""},  // an empty segment passes
      {"my_sdk", "1.2.3", "", "Component name wrong format: Requires [a-z0-9-] only"},
      {"", "1.2.3", "", "Component name wrong format: Requires [a-z0-9-] only"},
      {"cli", "1.2", "",
       "not enough or too many version segments: MAJOR.MINOR.PATCH or MAJOR.MINOR.PATCH.BUILD are supported"},
      {"cli", "1.2.3.4.5", "",
       "not enough or too many version segments: MAJOR.MINOR.PATCH or MAJOR.MINOR.PATCH.BUILD are supported"},
      {"cli", "1.2.x", "", "segments MUST be numeric only"},
      {"cli", "1.x", "", "segments MUST be numeric only"},  // digits are checked before the count
  };
  for (const Case& c : kCases) {
    auto sdk = sdk_version_new(c.name, c.version);
    if (c.want_error.empty()) {
      ASSERT_TRUE(sdk.has_value()) << c.name;
      EXPECT_EQ(sdk->text(), c.want_text);
    } else {
      ASSERT_FALSE(sdk.has_value()) << c.name;
      EXPECT_EQ(sdk.error().message(), c.want_error);
    }
  }
  EXPECT_EQ(parse_sdk_version("cli").error().message(), "SDK format is `name`@`version`");
  EXPECT_EQ(parse_sdk_version("kivo-cli@2.8.1")->text(), "kivo-cli@2.8.1");
  EXPECT_EQ(own_sdk_version().text(), "tavik@7.0.0");
}

TEST(SdkVersionsHeader, JoinsAndLimits) {
  auto none = build_sdk_versions_header({});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->text, "tavik@7.0.0");
  EXPECT_FALSE(none->several_entries);

  auto one = build_sdk_versions_header({*sdk_version_new("cli", "1.2.3")});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->text, "cli@1.2.3,tavik@7.0.0");
  EXPECT_TRUE(one->several_entries);

  // "x...x@1.2.3," + "tavik@7.0.0" (11 bytes): a name of 512 - 11 - 7 bytes fills 512 exactly.
  std::string name(512 - 11 - 7, 'a');
  auto exact = build_sdk_versions_header({*sdk_version_new(name, "1.2.3")});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->text.size(), 512u);
  auto over = build_sdk_versions_header({*sdk_version_new(name + "a", "1.2.3")});
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().is<SdkVersionHeaderTooLarge>());
  EXPECT_EQ(api_error(ErrorKind::Other, over.error()).message(), "other error: x-qz-sdk-versions exceeds 512 bytes");

  SdkSet set;
  set.insert(*sdk_version_new("cli", "1.2.3"));
  set.insert(*sdk_version_new("CLI", "1.2.3"));
  EXPECT_EQ(set.entries().size(), 1u);
}

}  // namespace
}  // namespace tavik
