// The API client step of the start-up: the client built from the stored
// session, and what the dispatcher needs of it and of the shared session
// store. The commands themselves are reached through the dispatcher's table,
// which hands this client a task to run.
//
// `build_api_client` loads the session file into the shared in-memory store,
// refuses a store whose environment is not the one OSTREL_KIVO_ENVIRONMENT
// asks for, assembles the client (identity, headers, proxies, SDK, cookies
// from the store) and starts its background driver. The dispatcher reaches
// the result through the `DispatchClient` seam, which tests replace.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/common/session_context.h"
#include "features/cli_client_features.h"
#include "kivo/auth/login_inputs.h"
#include "kivo/auth/store.h"
#include "kivo/auth/whole_session.h"
#include "kivo/client.h"
#include "tavik/client/client.h"
#include "tavik/common/sdk.h"

namespace kivo::cli {

inline constexpr std::string_view kEnvironmentSwitchedMessage =
    "ENVIRONMENT has switched! Please log out and log back in again with the new environment";
inline constexpr std::string_view kEnvironmentVariableSwitchedNotice =
    "OSTREL_KIVO_ENVIRONMENT has switched! Logging you out. Please log back in again\n";

// What the session gate reads of the stored session, in one go.
struct StoredSession {
  bool authenticated = false;
  // Whether the tokens carry the `kivo` scope (false while the extra
  // password is still pending, or without tokens or a scope list).
  bool has_kivo_scope = false;
  std::optional<std::string> user_id;
  auth::AccountType account_type = auth::AccountType::User;
  // Whether the file a session of the account type needs is in the session
  // directory and reads as what it is (`auth::reads_session_needed_file`);
  // looked at only for an authenticated session with the scope.
  bool has_needed_file = false;
  // The session's id on the service.
  std::optional<std::string> uid;

  // A session that commands take for one (`auth::is_whole_session`):
  // authenticated, with the scope and its file. Any other is half made, and
  // goes as what no login is making.
  bool whole() const { return auth::is_whole_session({authenticated, has_kivo_scope, has_needed_file}); }
};

// What a command that needs the API client but no session may use.
struct ClientCommandContext {
  tavik::Client client;
  std::shared_ptr<auth::SharedSessionStore> store;
  std::shared_ptr<CliClientFeatures> features;
  std::string session_dir;
};

// One command's handler, ready to run with what its context gives; `name` is
// the top-level command's name ("vault", "personal-access-token").
template <class Context>
struct CommandTask {
  std::string_view name;
  std::function<boost::asio::awaitable<base::Result<void>>(Context)> run;
};
using SessionTask = CommandTask<SessionCommandContext>;
using ClientTask = CommandTask<ClientCommandContext>;

// The core client of one session command, made after the gate passed.
class CoreClientSession {
 public:
  virtual ~CoreClientSession() = default;
  // Brings the account's core events up to date; failures are only logged.
  virtual boost::asio::awaitable<void> sync_core_events() = 0;
  // Sends the user's pending usage telemetry.
  virtual boost::asio::awaitable<base::Result<void>> send_telemetry_events(const std::string& user_id) = 0;
  // Runs the command's handler with this client; its result unchanged.
  virtual boost::asio::awaitable<base::Result<void>> run_command(SessionTask task) = 0;
};

// The core client of a session command.
class KivoCoreSession final : public CoreClientSession {
 public:
  explicit KivoCoreSession(SessionCommandContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<void> sync_core_events() override;
  boost::asio::awaitable<base::Result<void>> send_telemetry_events(const std::string& user_id) override;
  boost::asio::awaitable<base::Result<void>> run_command(SessionTask task) override;

  const SessionCommandContext& context() const { return context_; }

 private:
  SessionCommandContext context_;
};

// What the dispatcher needs of the run's API client and session store (not
// the core's `kivo::ApiClient`, the request road of one core client).
class DispatchClient {
 public:
  virtual ~DispatchClient() = default;
  // The stored session, or nothing when none is stored; never a token
  // login's session half made (the read waits for a login under way).
  virtual boost::asio::awaitable<base::Result<std::optional<StoredSession>>> stored_session() = 0;
  // The stored session read again without the logins' lock, for a caller
  // that holds it already.
  virtual boost::asio::awaitable<base::Result<std::optional<StoredSession>>> read_stored_session() = 0;
  // Makes the SDK identity and the core client for the account type.
  virtual boost::asio::awaitable<base::Result<std::unique_ptr<CoreClientSession>>> new_kivo_client(
      auth::AccountType account_type) = 0;
  // Runs a command that needs the client but no session (`login`, `update`)
  // for the session directory.
  virtual boost::asio::awaitable<base::Result<void>> run_client_command(ClientTask task, std::string session_dir) = 0;
  // Saves the shared session store; problems are reported by the store
  // itself and never change the command's result.
  virtual boost::asio::awaitable<void> save_session_at_exit() = 0;
  // After the service ended the session and its local data was cleared:
  // waits for the store's background saves, drops what is left to save and
  // removes whatever those saves put back into the session directory.
  virtual boost::asio::awaitable<void> discard_local_session() { co_return; }
};

// The look again of a removal of a half session, under the logins' lock:
// whether the stored session, read anew, is still not whole. With
// `none_counts` no stored session at all counts too (what a logout finishes);
// without it nothing is left to remove then.
boost::asio::awaitable<base::Result<bool>> stored_session_still_half(DispatchClient& client, bool none_counts);

// The client of a run: the API client and the shared session store built
// from the session file.
class SessionApiClient final : public DispatchClient {
 public:
  SessionApiClient(tavik::Client client, std::shared_ptr<auth::SharedSessionStore> store,
                   std::shared_ptr<CliClientFeatures> features, std::string session_dir)
      : client_(std::move(client)),
        store_(std::move(store)),
        features_(std::move(features)),
        session_dir_(std::move(session_dir)) {}

  boost::asio::awaitable<base::Result<std::optional<StoredSession>>> stored_session() override;
  boost::asio::awaitable<base::Result<std::optional<StoredSession>>> read_stored_session() override;
  boost::asio::awaitable<base::Result<std::unique_ptr<CoreClientSession>>> new_kivo_client(
      auth::AccountType account_type) override;
  boost::asio::awaitable<base::Result<void>> run_client_command(ClientTask task, std::string session_dir) override;
  boost::asio::awaitable<void> save_session_at_exit() override;
  boost::asio::awaitable<void> discard_local_session() override;

  const tavik::Client& client() const { return client_; }
  const std::shared_ptr<auth::SharedSessionStore>& store() const { return store_; }

 private:
  tavik::Client client_;
  std::shared_ptr<auth::SharedSessionStore> store_;
  std::shared_ptr<CliClientFeatures> features_;
  std::string session_dir_;
};

// The program's SDK identity, "kivo-cli" 2.8.1; "Cannot create Sdk instance"
// around a construction failure.
base::Result<tavik::SdkVersion> make_app_version();

// The inputs of a login: the settings of this run, the session file's
// storage with its lock, the SDK identity, the features' key provider, the
// terminal event handler and the credential provider.
boost::asio::awaitable<base::Result<auth::LoginContext>> create_sdk_client(std::shared_ptr<CliClientFeatures> features);

// Writes the store back to the session file when this process changed it
// (under the cross-process lock, after a re-read and a merge). Never fails:
// "Error saving session: {}" is logged.
boost::asio::awaitable<void> save_session_at_exit(std::shared_ptr<auth::SharedSessionStore> store);

boost::asio::awaitable<base::Result<std::shared_ptr<DispatchClient>>> build_api_client(
    std::string session_dir, std::shared_ptr<CliClientFeatures> features);

}  // namespace kivo::cli
