#include "ostrel/kivo_common/text.h"

#include <gtest/gtest.h>

namespace ostrel::kivo_common {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"  ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\r a", "a"},
      {"\u00a0a\u3000", "a"},
      {"\u2028a\u205f\u202f", "a"},
      {"\u200ba", "\u200ba"},  // zero-width space is not White_Space
      {"a\u0085", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
}

TEST(RemoveWhiteSpace, RemovesEverywhere) {
  EXPECT_EQ(remove_white_space(" JBSW Y3DP\tEHPK\n3PXP\u00a0"), "JBSWY3DPEHPK3PXP");
  EXPECT_EQ(remove_white_space("a\xff b"),
            "a\xff"
            "b");
}

TEST(CaseMapping, FullMappings) {
  EXPECT_EQ(to_upper_full("sha256"), "SHA256");
  EXPECT_EQ(to_upper_full("ſha1"), "SHA1");
  EXPECT_EQ(to_upper_full("straße"), "STRASSE");
  EXPECT_EQ(to_lower_full("ПАРОЛЬ"), "пароль");
  EXPECT_EQ(to_lower_full("İ"), "i\u0307");
  EXPECT_EQ(to_lower_full(""), "");
}

}  // namespace
}  // namespace ostrel::kivo_common
