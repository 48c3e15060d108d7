// Semantic versions of the program's releases.
#pragma once

#include <string_view>

#include "base/result.h"

namespace kivo::cli {

// Whether `candidate` is a newer semantic version than `current` (major,
// minor, patch, then pre-release and build); an error when either is not a
// version.
base::Result<bool> is_newer_version(std::string_view candidate, std::string_view current);

}  // namespace kivo::cli
