// Error tags of the core library that callers above it branch on.
#pragma once

#include <string_view>

namespace kivo {

// The service invalidated the session; the local data has been cleared.
struct SessionInvalidatedError {};

inline constexpr std::string_view kSessionInvalidatedNotice =
    "Your session has been invalidated and you have been logged out automatically.\n"
    "Please log in again with: kivo login\n";

}  // namespace kivo
