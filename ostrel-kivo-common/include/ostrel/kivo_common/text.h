// Unicode text helpers shared by the generators and the TOTP checks.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::kivo_common {

// Full Unicode case mappings of UTF-8 text in the root locale (a character may
// map to several, as "ß" to "SS"). Ill-formed input comes back unchanged.
std::string to_lower_full(std::string_view text);
std::string to_upper_full(std::string_view text);

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// `text` without White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// `text` with every White_Space character removed.
std::string remove_white_space(std::string_view text);

}  // namespace ostrel::kivo_common
