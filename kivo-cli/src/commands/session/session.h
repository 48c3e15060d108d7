// The `session` command: the lock code that guards the account session on
// the service (create-lock, lock, unlock, remove-lock), and the copy of the
// lock's idle timeout that the stored session keeps.
//
// This lock has nothing to do with the lock file of the session file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "cli/records/session.h"
#include "commands/common/session_context.h"
#include "commands/common/session_lock.h"
#include "kivo/auth/store.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<void>> run_session_command(SessionLockClient& client, SessionCommand command);
// The command as the dispatcher runs it, after the session gate passed.
boost::asio::awaitable<base::Result<void>> run_session(SessionCommandContext context, SessionCommand command);

// 30 to 900 seconds.
base::Result<std::uint32_t> validate_lock_time(std::uint32_t seconds);

}  // namespace kivo::cli
