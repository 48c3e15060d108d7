// The lock of the logins of one session directory, on `flock(2)` over
// `login.lock` in it (`kLoginLockFileName`).
//
// A token login holds it exclusively from its "already authenticated?"
// check until its one write of the whole session, so that logins started
// at once run one after the other: the one that comes second finds the
// first one's session and says it is already authenticated. A web login
// holds it shared over the same span, its wait for the browser included: a
// token login beside it waits for it (and the other way round), while the
// commands that read under it shared do not; two web logins take turns for
// their writes under `login-writes.lock` (storage/login_turn.h). A login
// keeps its session in memory until every file that session needs is
// stored, so a command never reads a session before its keys. The session
// gate of the commands that need a session reads the stored session under
// it, shared, and for that read only. A half-made session (a web login's
// temporary one while it waits, or one left by a login whose process has
// gone) and what a logout left are removed only by `remove_left_session`
// (features/local_data.h), under the lock taken exclusively without waiting:
// while a login runs, no one can.
#pragma once

#include <string>
#include <variant>

#include "base/result.h"
#include "kivo/host/session_storage.h"

namespace kivo::cli {

// Takes the lock of `session_dir`'s logins, waiting as the session file's
// lock does. A lock that cannot be taken (a read-only directory, something
// other than a file of the user's at the name) is logged and gone on
// without: the guard then holds nothing. Only for reads and for the logins
// themselves: nothing is removed on the strength of this guard.
boost::asio::awaitable<SessionLockGuard> lock_logins(const std::string& session_dir, LockKind kind);

// The lock taken exclusively, held by `guard`.
struct LoginsLockTaken {
  SessionLockGuard guard;
};
// Another process holds the lock, in either mode: a login is under way.
struct LoginsLockHeld {};
// The lock cannot be taken at all (the directory or the file cannot be
// opened, the file is not a regular file of the user's with one name, the
// lock call fails): a login may hold it through another name or way, so it
// counts as held.
struct LoginsLockRefused {
  base::Error error;
};
using LoginsLockTry = std::variant<LoginsLockTaken, LoginsLockHeld, LoginsLockRefused>;

// Tries the lock of `session_dir`'s logins exclusively, once, without
// waiting.
LoginsLockTry try_lock_logins(const std::string& session_dir);

}  // namespace kivo::cli
