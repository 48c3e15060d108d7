// The session lock: a lock code that guards the account session on the
// service, over the records of kivo/api/session.h.
//
//   GET    /kivo/v1/user/session/lock/check       {"LockInfo":{"Exists":..,"UnlockedSecs":..}}
//   POST   /kivo/v1/user/session/lock             {"LockCode":"..","UnlockedSecs":N}
//   POST   /kivo/v1/user/session/lock/force_lock  (no body)
//   POST   /kivo/v1/user/session/lock/unlock      {"LockCode":".."}
//   DELETE /kivo/v1/user/session/lock             {"LockCode":".."}
//
// A locked session answers the check with status 422 and the code 300008.
// Every call but the check is answered with a result code. The lock code
// travels only in the request body; it is never logged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "base/secret.h"

namespace kivo {

struct KivoClient;

// The service's answer to the lock check.
struct SessionLockStatus {
  enum class Kind { Unlocked, NoLock, Locked };
  Kind kind;
  std::optional<std::uint32_t> unlocked_secs;  // Unlocked only
};

// Errors, all under "Error checking session lock": "Error sending check
// session lock request" over the sender's error; the common answer check
// (the bare status number); "Error parsing response body: {}".
boost::asio::awaitable<base::Result<SessionLockStatus>> check_session_lock(const KivoClient& client);

// Each under its own context ("Error locking session", the same for the
// forced lock, "Error unlocking session", "Error removing session lock"):
// "Error sending <create: lock session | force lock session | unlock
// session | remove session lock> request" over the sender's error; the
// common answer check (the bare status number); "Invalid result code: {}".
boost::asio::awaitable<base::Result<void>> create_session_lock(const KivoClient& client,
                                                               const base::SecretString& lock_code,
                                                               std::uint32_t unlocked_secs);
boost::asio::awaitable<base::Result<void>> force_lock_session(const KivoClient& client);
boost::asio::awaitable<base::Result<void>> unlock_session(const KivoClient& client,
                                                          const base::SecretString& lock_code);
boost::asio::awaitable<base::Result<void>> remove_session_lock(const KivoClient& client,
                                                               const base::SecretString& lock_code);

}  // namespace kivo
