// The command dispatcher and its session gate.
//
// `login`, `password`, `totp`, `update` and `support` run without a session.
// Every other command first needs an authenticated stored session whose
// tokens carry the `kivo` scope; a session that fails either test is removed
// with the whole session directory. Then the per-user storages are bound to
// the session's user, the core client is made, the core events are synced,
// pending telemetry is sent (a failure is only logged) and the handler runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "cli/commands.h"
#include "client.h"
#include "features/cli_client_features.h"

namespace kivo::cli {

inline constexpr std::string_view kNeedsSessionMessage = "This operation requires an authenticated client";
inline constexpr std::string_view kNotLoggedInNotice = "There was not an active session, you are already logged out\n";

// Whether the command runs without the session gate.
bool runs_without_session(const CliCommand& command);

// The commands that need no session, each in its handler.
boost::asio::awaitable<base::Result<void>> run_password_command(PasswordCommand command);
boost::asio::awaitable<base::Result<void>> run_totp_command(TotpCommand command);

boost::asio::awaitable<base::Result<void>> dispatch_command(std::shared_ptr<ApiClient> client, Cli cli,
                                                            std::string session_dir,
                                                            std::shared_ptr<CliClientFeatures> features);

}  // namespace kivo::cli
