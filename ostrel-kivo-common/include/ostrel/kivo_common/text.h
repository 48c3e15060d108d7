// Unicode case mapping shared by the generators and the TOTP checks.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::kivo_common {

// Full Unicode case mappings of UTF-8 text in the root locale (a character may
// map to several, as "ß" to "SS"). Ill-formed input comes back unchanged.
std::string to_lower_full(std::string_view text);
std::string to_upper_full(std::string_view text);

}  // namespace ostrel::kivo_common
