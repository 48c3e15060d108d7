// Unicode case mapping of UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace tavik::detail {

// Full Unicode case mapping (root locale).
std::string to_lower_unicode(std::string_view text);
std::string to_upper_unicode(std::string_view text);

}  // namespace tavik::detail
