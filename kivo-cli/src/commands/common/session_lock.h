// The service's session lock as every family sees it: the state for `info`,
// `user` and the SSH agent, and the client the `session` command and those
// readers go through (requests through the core client, the lock's idle
// timeout kept in the stored session).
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
#include "kivo/account/session_lock.h"
#include "kivo/auth/store.h"

namespace kivo::cli {

struct SessionLockState {
  std::optional<std::uint32_t> lock_after_seconds;
  bool has_lock;
};

// What the command needs of the logged-in client and its session store.
class SessionLockClient {
 public:
  virtual ~SessionLockClient() = default;
  virtual auth::AccountType account_type() const = 0;
  // The core client the lock requests go through.
  virtual const KivoClient& core() const = 0;
  // `session_lock_after_seconds` of the stored session.
  virtual boost::asio::awaitable<std::optional<std::uint32_t>> get_session_lock_after_seconds() = 0;
  // Sets it under the store's exclusive lock, takes a copy of the store and
  // saves that copy now.
  virtual boost::asio::awaitable<base::Result<void>> save_session_lock_after_seconds(
      std::optional<std::uint32_t> seconds) = 0;
  // Asks at the terminal with hidden input.
  virtual boost::asio::awaitable<base::Result<base::SecretString>> prompt_password(std::string prompt) = 0;
};

// The lock client of a logged-in program: requests through the core client,
// the idle timeout in the shared session store, prompts on the terminal.
class KivoSessionLockClient final : public SessionLockClient {
 public:
  using Prompt = std::function<base::Result<base::SecretString>(std::string_view prompt)>;
  // `prompt` runs on the blocking pool; the default asks on /dev/tty.
  KivoSessionLockClient(std::shared_ptr<KivoClient> client, std::shared_ptr<auth::SharedSessionStore> store,
                        Prompt prompt = {});

  auth::AccountType account_type() const override;
  const KivoClient& core() const override;
  boost::asio::awaitable<std::optional<std::uint32_t>> get_session_lock_after_seconds() override;
  boost::asio::awaitable<base::Result<void>> save_session_lock_after_seconds(
      std::optional<std::uint32_t> seconds) override;
  boost::asio::awaitable<base::Result<base::SecretString>> prompt_password(std::string prompt) override;

 private:
  std::shared_ptr<KivoClient> client_;
  std::shared_ptr<auth::SharedSessionStore> store_;
  Prompt prompt_;
};

// Sets the stored idle timeout through the client ("Error persisting session" on failure).
boost::asio::awaitable<base::Result<void>> persist_session_lock_after_seconds(SessionLockClient& client,
                                                                              std::optional<std::uint32_t> seconds);

// Asks the service for the lock state and brings the stored idle timeout in
// line with it (saving the session file when it changes).
boost::asio::awaitable<base::Result<SessionLockStatus>> check_and_store_session_lock(SessionLockClient& client);

// The lock state for `info` and the SSH agent; never fails (without an answer
// of the service, a stored idle timeout means a lock).
boost::asio::awaitable<SessionLockState> refresh_session_lock_state(SessionLockClient& client);
boost::asio::awaitable<SessionLockState> refresh_session_lock_state(std::shared_ptr<KivoClient> client,
                                                                    std::shared_ptr<auth::SharedSessionStore> store);

// A copy of the store's state for saving: the environment duplicated, every
// shared part shared once more, the account type copied. Reads nothing.
auth::SessionStoreState clone_session_state(const auth::SessionStoreState& state);

}  // namespace kivo::cli
