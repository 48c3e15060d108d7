// The session directory: all local state of the program lives in it.
//
// It is ".session" inside OSTREL_KIVO_SESSION_DIR when that is set, else
// inside the user's data directory ($XDG_DATA_HOME when absolute, else
// $HOME/.local/share) joined with "ostrel-kivo-cli". Neither it nor its
// parent may be a symbolic link. It is created owner-only (0700); an existing
// one must belong to the current user and is narrowed to 0700.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kivo::cli {

inline constexpr const char* kSessionDirVariable = "OSTREL_KIVO_SESSION_DIR";

// The absolute session directory, created when missing.
base::Result<std::string> resolve_session_dir();

// `dir` opened for work inside it by descriptor (a link at its own path is
// refused, so a directory swapped for one after a check cannot redirect the
// files made in it), and checked to belong to the current user. A failed open
// is the OS error under `context`. The caller closes the descriptor. Blocking.
base::Result<int> open_owned_dir(const std::string& dir, std::string_view context);

// The user's data directory, or nothing when it cannot be determined.
std::optional<std::string> platform_data_dir();

}  // namespace kivo::cli
