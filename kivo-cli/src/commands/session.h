// The `session` command: the lock code that guards the account session on
// the service (create-lock, lock, unlock, remove-lock), and the copy of the
// lock's idle timeout that the stored session keeps.
//
// This lock has nothing to do with the lock file of the session file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "commands/account_type.h"

namespace kivo::cli {

struct SessionCommand {
  enum class Kind { CreateLock, Lock, Unlock, RemoveLock };
  Kind kind;
  std::uint32_t idle_timeout = 300;  // CreateLock only
};

// The service's answer to the lock check.
struct SessionLockStatus {
  enum class Kind { Unlocked, NoLock, Locked };
  Kind kind;
  std::optional<std::uint32_t> unlocked_secs;  // Unlocked only
};

struct SessionLockState {
  std::optional<std::uint32_t> lock_after_seconds;
  bool has_lock;
};

// One answer of the service, whatever its status.
struct ApiAnswer {
  int status;
  std::string body;
};

enum class HttpMethod { Get, Post, Delete };

// What the command needs of the logged-in client and its session store.
class SessionLockClient {
 public:
  virtual ~SessionLockClient() = default;
  virtual AccountType account_type() const = 0;
  // Sends one request with an optional JSON body through the client's session.
  virtual boost::asio::awaitable<base::Result<ApiAnswer>> send(HttpMethod method, std::string path,
                                                               std::optional<base::SecretString> json_body) = 0;
  // `session_lock_after_seconds` of the stored session.
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> get_session_lock_after_seconds() = 0;
  // Sets it under the store's exclusive lock, takes a copy of the store and
  // saves that copy now.
  virtual boost::asio::awaitable<base::Result<void>> save_session_lock_after_seconds(
      std::optional<std::uint32_t> seconds) = 0;
  // Asks at the terminal with hidden input.
  virtual boost::asio::awaitable<base::Result<base::SecretString>> prompt_password(std::string prompt) = 0;
  // The name of a service result code ("SessionLocked" for 300008).
  virtual std::string format_api_error_code(int code) const = 0;
};

boost::asio::awaitable<base::Result<void>> run_session_command(SessionLockClient& client, SessionCommand command);

// Asks the service for the lock state and brings the stored idle timeout in
// line with it (saving the session file when it changes).
boost::asio::awaitable<base::Result<SessionLockStatus>> check_and_store_session_lock(SessionLockClient& client);

// The lock state for `info` and the SSH agent; never fails (without an answer
// of the service, a stored idle timeout means a lock).
boost::asio::awaitable<SessionLockState> refresh_session_lock_state(SessionLockClient& client);

// 30 to 900 seconds.
base::Result<std::uint32_t> validate_lock_time(std::uint32_t seconds);

// The service's error code in an answer body, or 1999 when it holds none.
int api_error_code(std::string_view body);

}  // namespace kivo::cli
