// The lock of the token logins of one session directory, on `flock(2)` over
// `login.lock` in it (`kLoginLockFileName`).
//
// A token login holds it exclusively from its "already authenticated?"
// check until the token's session and the token's key are stored, so that
// logins started at once run one after the other: the one that comes second
// finds the first one's session and says it is already authenticated. The
// session gate of the commands that need a session reads the stored session
// under it, shared, and for that read only: it never sees the temporary
// session of a token login, nor its session before the key. A web login does
// not take it (its wait for the browser would hold up every command).
#pragma once

#include <string>

#include "kivo/host/session_storage.h"

namespace kivo::cli {

// Takes the lock of `session_dir`'s logins, waiting as the session file's
// lock does. A lock that cannot be taken (a read-only directory, something
// other than a file of the user's at the name) is logged and gone on
// without: the guard then holds nothing.
boost::asio::awaitable<SessionLockGuard> lock_logins(const std::string& session_dir, LockKind kind);

}  // namespace kivo::cli
