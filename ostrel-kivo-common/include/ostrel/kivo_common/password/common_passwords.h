// The built-in list of frequently used passwords that the score cuts out.
#pragma once

#include <array>
#include <string_view>

namespace ostrel::kivo_common {

// 9,840 distinct lower-case entries of 4 to 38 characters, ordered longest
// first and, among entries of equal length, in descending byte order: the
// first entry that a text contains is the longest one, and among equally long
// ones the one that sorts last.
extern const std::array<std::string_view, 9840> COMMON_PASSWORDS;

}  // namespace ostrel::kivo_common
