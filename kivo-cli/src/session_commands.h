// The handlers of the commands that run under a session, reached from the
// dispatcher once the session gate has passed: one switch over the command,
// each command to its own handler function. A command whose handler is not
// part of this build fails with "The `<name>` command is not built yet".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/result.h"
#include "cli/commands.h"
#include "client.h"
#include "commands/share.h"
#include "features/cli_client_features.h"
#include "kivo/auth/store.h"
#include "kivo/client_fwd.h"
#include "tavik/client/client.h"

namespace kivo::cli {

// What a session command's handler may use.
struct SessionCommandContext {
  std::shared_ptr<KivoClient> client;
  std::shared_ptr<auth::SharedSessionStore> store;
  std::shared_ptr<CliClientFeatures> features;
  // The API client, through which logout ends the session.
  std::shared_ptr<const tavik::Client> api_client;
};

// "The `<name>` command is not built yet"
base::Error command_not_built_error(const CliCommand& command);

boost::asio::awaitable<base::Result<void>> route_session_command(SessionCommandContext context, CliCommand command);

// `logout` with a session: the remote logout, the save of the store, the
// local key and the session directory.
boost::asio::awaitable<base::Result<void>> run_logout_command(SessionCommandContext context);

// `share` with the session's core client.
boost::asio::awaitable<base::Result<void>> run_share_session_command(SessionCommandContext context,
                                                                     ShareCommand command);

// `export` with the session's core client, the token key for token sessions.
boost::asio::awaitable<base::Result<void>> run_export_session_command(SessionCommandContext context,
                                                                      ExportCommand command);

// The core client of a session command.
class KivoCoreSession final : public CoreClientSession {
 public:
  explicit KivoCoreSession(SessionCommandContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<void> sync_core_events() override;
  boost::asio::awaitable<base::Result<void>> send_telemetry_events(const std::string& user_id) override;
  boost::asio::awaitable<base::Result<void>> run_command(CliCommand command) override;

  const SessionCommandContext& context() const { return context_; }

 private:
  SessionCommandContext context_;
};

}  // namespace kivo::cli
