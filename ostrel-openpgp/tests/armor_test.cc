#include "ostrel/openpgp/armor.h"

#include <gtest/gtest.h>

namespace ostrel::openpgp {
namespace {
TEST(Armor, Placeholder) { EXPECT_EQ(crc24({}), 0xB704CEu); }
}  // namespace
}  // namespace ostrel::openpgp
