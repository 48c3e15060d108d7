// The name and version under which the program presents itself.
#pragma once

#include <string_view>

namespace kivo::auth {

inline constexpr std::string_view kProgramName = "kivo-cli";
inline constexpr std::string_view kProgramVersion = "2.8.1";

}  // namespace kivo::auth
