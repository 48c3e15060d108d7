// The form of the service's identifiers.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo::api {

inline constexpr std::size_t kIdLength = 88;

// Whether a text has the form of the service's identifiers (shares, items,
// tokens): exactly 88 bytes whose last two are "=="; nothing else about the
// text is looked at.
inline bool is_valid_id(std::string_view text) { return text.size() == kIdLength && text.ends_with("=="); }

}  // namespace kivo::api
