// The lock of the session directory's database, between the processes of
// one session directory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "kivo/host/session_storage.h"

namespace kivo::cli {

// The lock of the session directory's database (`kivo-cli.db.lock` in it,
// reached through the directory held for `session_dir`), taken exclusively
// by the command that makes the database and by the removal of the session,
// waited on as the session file's lock is. Nothing is given when the
// directory held went while this waited (a logout removed the session):
// the caller holds the session directory anew and starts over.
//
// Within one process it is taken once: a removal that runs while the process
// makes the database (the forced logout of a key found lost) goes on under
// the lock the process already holds.
boost::asio::awaitable<base::Result<std::optional<SessionLockGuard>>> lock_database(const std::string& session_dir);

}  // namespace kivo::cli
