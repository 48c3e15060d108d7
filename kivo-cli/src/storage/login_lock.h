// The lock of the logins of one session directory, on `flock(2)` over
// `login.lock` in it (`kLoginLockFileName`).
//
// A token login holds it exclusively from its "already authenticated?"
// check until the token's session and the token's key are stored, so that
// logins started at once run one after the other: the one that comes second
// finds the first one's session and says it is already authenticated. A web
// login holds it shared over the same span, its wait for the browser
// included: a token login beside it waits for it (and the other way round),
// while the commands that read under it shared do not. The session gate of
// the commands that need a session reads the stored session under it,
// shared, and for that read only: it never sees the temporary session of a
// token login, nor its session before the key. A half-made session (a web
// login's while it waits, or one left by a login whose process has gone) is
// removed only by a command that takes the lock exclusively without
// waiting: while a login runs, no one can.
#pragma once

#include <optional>
#include <string>

#include "kivo/host/session_storage.h"

namespace kivo::cli {

// Takes the lock of `session_dir`'s logins, waiting as the session file's
// lock does. A lock that cannot be taken (a read-only directory, something
// other than a file of the user's at the name) is logged and gone on
// without: the guard then holds nothing.
boost::asio::awaitable<SessionLockGuard> lock_logins(const std::string& session_dir, LockKind kind);

// Takes the lock of `session_dir`'s logins exclusively if no login holds
// it, without waiting: none while a login is under way. A lock that cannot
// be taken at all is logged and gone on without, as by `lock_logins` (no
// login can hold it either): the guard then holds nothing.
std::optional<SessionLockGuard> try_lock_logins(const std::string& session_dir);

}  // namespace kivo::cli
