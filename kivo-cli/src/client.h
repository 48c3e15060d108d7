// The API client step of the start-up: what the runner and the dispatcher
// need of the API client and of the shared session store.
//
// `build_api_client` is where the client is built from the stored session.
// Until the client session store exists, it hands out `NoSessionApiClient`,
// which reports no stored session: every session command then stops at the
// session gate, `logout` reports that nobody is logged in, and the commands
// that need the service itself (`login`, `update`) fail with a clear error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "cli/commands.h"
#include "commands/account_type.h"
#include "features/cli_client_features.h"

namespace kivo::cli {

// What the session gate reads of the stored session, in one go.
struct StoredSession {
  bool authenticated = false;
  // Whether the tokens carry the `kivo` scope (false while the extra
  // password is still pending, or without tokens or a scope list).
  bool has_kivo_scope = false;
  std::optional<std::string> user_id;
  AccountType account_type = AccountType::User;
};

// The core client of one session command, made after the gate passed.
class CoreClientSession {
 public:
  virtual ~CoreClientSession() = default;
  // Brings the account's core events up to date; failures are only logged.
  virtual boost::asio::awaitable<void> sync_core_events() = 0;
  // Sends the user's pending usage telemetry.
  virtual boost::asio::awaitable<base::Result<void>> send_telemetry_events(const std::string& user_id) = 0;
  // Runs the command's handler with this client; its result unchanged.
  virtual boost::asio::awaitable<base::Result<void>> run_command(CliCommand command) = 0;
};

class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // The stored session, or nothing when none is stored.
  virtual boost::asio::awaitable<base::Result<std::optional<StoredSession>>> stored_session() = 0;
  // Makes the SDK identity and the core client for the account type.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<CoreClientSession>>> new_kivo_client(
      AccountType account_type) = 0;
  // `login`, which needs the client but no session.
  virtual boost::asio::awaitable<base::Result<void>> run_login(CliCommand::Login login) = 0;
  // `update`, which needs the download client but no session.
  virtual boost::asio::awaitable<base::Result<void>> run_update(std::string session_dir, CliCommand::Update update) = 0;
  // Saves the shared session store; problems are reported by the store
  // itself and never change the command's result.
  virtual boost::asio::awaitable<void> save_session_at_exit() = 0;
};

// The stand-in described above. It holds no session state, so saving
// writes nothing.
class NoSessionApiClient final : public ApiClient {
 public:
  boost::asio::awaitable<base::Result<std::optional<StoredSession>>> stored_session() override;
  boost::asio::awaitable<base::Result<std::unique_ptr<CoreClientSession>>> new_kivo_client(
      AccountType account_type) override;
  boost::asio::awaitable<base::Result<void>> run_login(CliCommand::Login login) override;
  boost::asio::awaitable<base::Result<void>> run_update(std::string session_dir, CliCommand::Update update) override;
  boost::asio::awaitable<void> save_session_at_exit() override;
};

boost::asio::awaitable<base::Result<std::shared_ptr<ApiClient>>> build_api_client(
    std::string session_dir, std::shared_ptr<CliClientFeatures> features);

}  // namespace kivo::cli
