#include "ostrel/kivo_common/text.h"

#include <gtest/gtest.h>

namespace ostrel::kivo_common {
namespace {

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
