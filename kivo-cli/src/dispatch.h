// The routing table and the session gate.
//
// `route_command` is the one place that says, for every command, what it
// runs with: alone before anything touches local state (`completions`,
// `logout --force`), alone after the start-up (`password`, `totp`,
// `support`), with the API client but no session (`login`, `update`), or
// under a session (every other command). A plain `logout` looks for its
// session before the start-up, which makes nothing for it.
//
// A session command first needs an authenticated stored session whose
// tokens carry the `kivo` scope; a session that fails either test is removed
// with the whole session directory. Then the per-user storages are bound to
// the session's user, the core client is made, the core events are synced,
// pending telemetry is sent (a failure is only logged) and the handler runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "cli/commands.h"
#include "client.h"
#include "features/cli_client_features.h"

namespace kivo::cli {

inline constexpr std::string_view kNeedsSessionMessage = "This operation requires an authenticated client";
inline constexpr std::string_view kNotLoggedInNotice = "There was not an active session, you are already logged out\n";

// A handler that needs neither the client nor a session.
struct AloneTask {
  std::function<boost::asio::awaitable<base::Result<void>>()> run;
};

// One command's entry of the table.
struct Route {
  std::variant<AloneTask, ClientTask, SessionTask> task;
  // The command runs before the update check and before any local state is
  // read or made (only with an `AloneTask`).
  bool before_local_state = false;
  // Whether the start-up checks for a newer release first.
  bool checks_for_update = true;
  // For a session command: what it prints, succeeding, when no session is
  // stored; empty, it fails with `kNeedsSessionMessage`.
  std::string_view without_session_notice;
  // For a session command: before the start-up, the session directory is
  // looked for as it is and the session file in it, and its database is
  // never made; without a session stored, what is left of one there is
  // removed and the command ends with `without_session_notice` (`logout`).
  bool finds_session_first = false;
  // The command runs for long (`run` while its child runs, the SSH agent):
  // one database connection serves the whole process.
  bool long_running = false;
};

// The table: the entry of the parsed command, holding the command's values.
Route route_command(CliCommand command);

// Runs an entry that comes after the start-up: alone, with the client, or
// through the session gate.
boost::asio::awaitable<base::Result<void>> dispatch_command(std::shared_ptr<DispatchClient> client, Route route,
                                                            std::string session_dir,
                                                            std::shared_ptr<CliClientFeatures> features);

}  // namespace kivo::cli
