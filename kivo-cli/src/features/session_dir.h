// The session directory: all local state of the program lives in it.
//
// It is ".session" inside OSTREL_KIVO_SESSION_DIR when that is set, else
// inside the user's data directory ($XDG_DATA_HOME when absolute, else
// $HOME/.local/share) joined with "ostrel-kivo-cli". Neither it nor its
// parent may be a symbolic link. It is created owner-only (0700); an existing
// one must belong to the current user, must not be writable by another user
// (only `logout --force` goes into such a one, to remove it) and is narrowed
// to 0700.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace kivo::cli {

inline constexpr const char* kSessionDirVariable = "OSTREL_KIVO_SESSION_DIR";

// The absolute session directory, created when missing.
base::Result<std::string> resolve_session_dir();

// The session directory's path, absolute and as the user spelled it (the
// refusals name it so), with nothing made or checked.
struct SessionDirPath {
  std::string absolute;
  std::string shown;
};
base::Result<SessionDirPath> session_dir_path();

}  // namespace kivo::cli
