// Small Unicode helpers on UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace tavik::detail {

// Removes characters of the Unicode White_Space property from both ends.
std::string_view trim_unicode_whitespace(std::string_view text);
// Full Unicode case mapping (root locale).
std::string to_lower_unicode(std::string_view text);
std::string to_upper_unicode(std::string_view text);

}  // namespace tavik::detail
