// The logins' write turn of one session directory, on `flock(2)` over
// `login-writes.lock` in it (`kLoginWritesLockFileName`).
//
// A login takes it exclusively once the service gave it a session and
// before it stores anything of that session (the token's key, the user's
// keys and passphrases, the session itself), and holds it to the end of its
// writes. Under it the login looks at the stored session again: one whole
// session there is another login's, which came first, and this one stores
// nothing. Logins of either kind take their turns under it, two web logins
// that waited for their browsers at once included.
#pragma once

#include <string>

#include "base/result.h"
#include "kivo/host/session_storage.h"

namespace kivo::cli {

// Takes the write turn of `session_dir`'s logins, waiting as the session
// file's lock does. A lock that cannot be taken at all (a read-only
// directory, something other than a file of the user's at the name, the
// directory gone) fails: a login never writes without its turn.
boost::asio::awaitable<base::Result<SessionLockGuard>> take_login_turn(const std::string& session_dir);

}  // namespace kivo::cli
