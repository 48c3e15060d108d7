// The built-in list of frequently used passwords that the score cuts out.
#pragma once

#include "ostrel/kivo_common/password/string_table.h"

namespace ostrel::kivo_common {

// 9,840 distinct lower-case entries of 4 to 38 characters, ordered longest
// first and, among entries of equal length, in descending byte order: the
// first entry that a text contains is the longest one, and among equally long
// ones the one that sorts last.
extern const StringTable COMMON_PASSWORDS;

}  // namespace ostrel::kivo_common
