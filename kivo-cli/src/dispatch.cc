#include "dispatch.h"

#include <unistd.h>

#include <utility>
#include <variant>

#include "base/error_text.h"
#include "base/log.h"
#include "base/output.h"
#include "base/process.h"
#include "cli/command_tree.h"
#include "cli/completions.h"
#include "cli/entries.h"
#include "cli/parse_cli.h"
#include "commands/export/command.h"
#include "commands/folder/command.h"
#include "commands/item/command.h"
#include "commands/offline/password.h"
#include "commands/offline/support.h"
#include "commands/offline/totp.h"
#include "commands/organization/command.h"
#include "commands/secrets/inject.h"
#include "commands/secrets/run.h"
#include "commands/session/info.h"
#include "commands/session/login.h"
#include "commands/session/logout.h"
#include "commands/session/session.h"
#include "commands/session/settings.h"
#include "commands/session/user.h"
#include "commands/ssh_agent/ssh_agent.h"
#include "commands/token/agent.h"
#include "commands/token/personal_access_token.h"
#include "commands/update/install.h"
#include "commands/vault/command.h"
#include "commands/vault/invite.h"
#include "commands/vault/share.h"
#include "features/local_data.h"
#include "kivo/auth/store.h"
#include "kivo/session/invalidated.h"
#include "tavik/error.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli";
constexpr const char* kTelemetryLog = "kivo_cli::telemetry";

// The one session handler the table does not bind directly: `user
// generate-report` runs the organization report, which belongs to another
// family, so the table hands it over.
boost::asio::awaitable<base::Result<void>> run_user_session_command(SessionCommandContext context,
                                                                    UserCommand command) {
  co_return co_await run_user_command(context.client, std::move(command), context.store, run_organization_user_report);
}

// ---- the handlers that need the client but no session ----

boost::asio::awaitable<base::Result<void>> run_login_client_command(ClientCommandContext context,
                                                                                    CliCommand::Login login) {
  co_return co_await run_login_command(std::move(login.pat), std::move(context.client), std::move(context.features),
                                       std::move(context.store));
}

boost::asio::awaitable<base::Result<void>> run_update_client_command(ClientCommandContext context,
                                                                                     CliCommand::Update update) {
  co_return co_await run_update(std::move(context.session_dir), std::move(update));
}

// ---- the handlers that run alone ----

boost::asio::awaitable<base::Result<void>> run_completions_command(CliCommand::Completions completions) {
  Command definition = build_cli_command();
  co_return base::write_stdout(generate_completions(definition, completions.shell, "kivo-cli"));
}

boost::asio::awaitable<base::Result<void>> run_force_logout() { co_return co_await force_logout(); }

boost::asio::awaitable<base::Result<void>> run_support(CliCommand::Support) { co_return co_await run_support_command(); }

// ---- the entries ----

// The handler takes its context and the command by value, so the coroutine
// owns both; the task only holds the command until it runs, once.
template <auto Handler, class Command>
Route session_route(std::string_view name, Command command, std::string_view without_session_notice = {}) {
  SessionTask task{name, [command = std::move(command)](SessionCommandContext context) mutable {
                     return Handler(std::move(context), std::move(command));
                   }};
  Route route{std::move(task)};
  route.without_session_notice = without_session_notice;
  return route;
}

template <auto Handler, class Command>
Route client_route(std::string_view name, Command command) {
  return Route{ClientTask{name, [command = std::move(command)](ClientCommandContext context) mutable {
                            return Handler(std::move(context), std::move(command));
                          }}};
}

template <auto Handler, class Command>
Route alone_route(Command command) {
  return Route{AloneTask{[command = std::move(command)]() mutable { return Handler(std::move(command)); }}};
}

// ---- the session gate ----

// A failed gate: a half-made session goes with the session directory, as
// what no login is making (looked at again under the logins' lock: a login
// may have ended between the gate's read and the lock), and the command fails
// with the removal's error or the gate's message.
boost::asio::awaitable<base::Result<void>> refuse_and_remove(DispatchClient& client) {
  auto removal = remove_left_session([&client] { return stored_session_still_half(client, false); });
  auto removed = co_await std::move(removal);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return base::fail(std::string(kNeedsSessionMessage));
}

// Why the gate refuses a stored session, for the log.
std::string_view half_session_reason(const StoredSession& session) {
  if (!session.authenticated) return "Session is some but is not logged in";
  if (!session.has_kivo_scope) return "Session is some but needs extra password";
  return "Session is some but lacks the file its kind of session needs";
}

// Whether `error` says that the renewal of the command's tokens failed.
bool refresh_failed(const base::Error& error) {
  const auto* auth = error.find<tavik::AuthError>();
  return auth != nullptr && auth->kind == tavik::AuthError::Kind::Refresh;
}

// Whether the command failed because a logout of another process ended or
// removed its session while it ran (whatever request it was at: a key or a
// file that went, a refresh that found no session left, the service's end of
// the session found after the files went, a refresh that failed once the
// logout ended the session and before it removed the files): it then ends as
// one without a session.
boost::asio::awaitable<bool> removed_while_running(const base::Error& error, const CliClientFeatures& features) {
  if (error.is<SessionInvalidatedError>()) co_return run_session_removed_meanwhile(features);
  if (auth::is_session_removed(error)) co_return true;
  const std::string& dir = features.components().file_system->root();
  if (!refresh_failed(error)) co_return co_await session_file_gone(dir);
  // The refresh's failure is the command's own only while the session file
  // still holds the session the command used.
  auto looking = session_no_longer_stored(dir, features.components().local_key_provider, run_session_uid(features));
  co_return co_await std::move(looking);
}

// Kept out of line: inlined into the dispatcher's frame, g++ 12 reports a
// false mismatch between the frames' allocation and release functions.
[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> run_under_session(
    DispatchClient& client, SessionTask task, std::string_view without_session_notice, bool removes_left,
    const std::shared_ptr<CliClientFeatures>& features) {
  auto stored = co_await client.stored_session();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // A plain logout of no whole session finishes what is left of one and
  // says there was no active session.
  if (removes_left && (!*stored || !(*stored)->whole())) {
    auto ending = end_logout_without_session(client, features->components().local_key_provider, without_session_notice);
    co_return co_await std::move(ending);
  }
  if (!*stored) {
    if (!without_session_notice.empty()) {
      base::write_stderr(without_session_notice);
      co_return base::Result<void>{};
    }
    LOG_ERROR(kLog, "Command is not logout there is no session");
    co_return base::fail(std::string(kNeedsSessionMessage));
  }
  StoredSession session = std::move(**stored);
  if (!session.whole()) {
    LOG_ERROR(kLog, "{}", half_session_reason(session));
    co_return co_await refuse_and_remove(client);
  }

  set_run_session_uid(*features, session.uid);
  co_await init_user_storages(*features, session.user_id);
  LOG_INFO(kLog, "Creating client with AccountType: {}", auth::account_type_name(session.account_type));
  auto core = co_await client.new_kivo_client(session.account_type);
  if (!core) co_return std::unexpected(std::move(core.error()));
  co_await (*core)->sync_core_events();
  if (session.user_id) {
    auto sent = co_await (*core)->send_telemetry_events(*session.user_id);
    if (!sent) LOG_WARN(kTelemetryLog, "Error sending telemetry data: {}", base::format_with_causes(sent.error()));
  }
  auto running = (*core)->run_command(std::move(task));
  base::Result<void> ran = co_await std::move(running);
  // A logout removes its session itself: its failures are its own.
  if (!ran && !removes_left) {
    auto looking = removed_while_running(ran.error(), *features);
    if (co_await std::move(looking)) co_return base::fail(std::string(kNeedsSessionMessage));
  }
  co_return ran;
}

}  // namespace

Route route_command(CliCommand command) {
  const std::string_view name = top_level_name(command);
  return std::visit(
      Entries{
          [&](CliCommand::Agent agent) { return session_route<run_agent_command>(name, std::move(agent)); },
          [&](CliCommand::Login login) { return client_route<run_login_client_command>(name, std::move(login)); },
          [&](CliCommand::Logout logout) {
            if (logout.force) {
              Route route{AloneTask{run_force_logout}};
              route.before_local_state = true;
              return route;
            }
            Route route = session_route<run_logout_command>(name, logout, kNotLoggedInNotice);
            route.finds_session_first = true;
            return route;
          },
          [&](CliCommand::Info info) { return session_route<run_info_command>(name, std::move(info)); },
          [&](CliCommand::Inject inject) {
            return session_route<run_inject_command>(name, std::move(inject));
          },
          [&](CliCommand::Run run) {
            Route route = session_route<run_run_command>(name, std::move(run));
            route.long_running = true;
            return route;
          },
          [&](CliCommand::Vault vault) { return session_route<run_vault_command>(name, std::move(vault)); },
          [&](CliCommand::Item item) { return session_route<run_item_command>(name, std::move(item)); },
          [&](CliCommand::Folder folder) {
            return session_route<run_folder_command>(name, std::move(folder));
          },
          [&](CliCommand::Export exp) { return session_route<run_export_command>(name, std::move(exp)); },
          [&](CliCommand::Organization organization) {
            return session_route<run_organization_command>(name, std::move(organization));
          },
          [&](CliCommand::Invite invite) {
            return session_route<run_invite_command>(name, std::move(invite));
          },
          [&](CliCommand::Password password) { return alone_route<run_password_command>(std::move(password)); },
          [&](CliCommand::PersonalAccessToken token) {
            return session_route<run_personal_access_token_command>(name, std::move(token));
          },
          [&](CliCommand::Totp totp) { return alone_route<run_totp_command>(std::move(totp)); },
          [&](CliCommand::Share share) { return session_route<run_share_command>(name, std::move(share)); },
          [&](CliCommand::User user) { return session_route<run_user_session_command>(name, std::move(user)); },
          [&](CliCommand::Session session) {
            return session_route<run_session>(name, std::move(session));
          },
          [&](CliCommand::SshAgent ssh) {
            const bool serves = std::holds_alternative<SshAgentCommand::Start>(ssh.value);
            Route route = session_route<ssh_agent::run_ssh_agent_command>(name, std::move(ssh));
            route.long_running = serves;
            return route;
          },
          [&](CliCommand::Settings settings) {
            return session_route<run_settings_command>(name, std::move(settings));
          },
          [&](CliCommand::Update update) {
            Route route = client_route<run_update_client_command>(name, std::move(update));
            route.checks_for_update = false;
            return route;
          },
          [&](CliCommand::Support support) { return alone_route<run_support>(support); },
          [&](CliCommand::Completions completions) {
            Route route = alone_route<run_completions_command>(completions);
            route.before_local_state = true;
            return route;
          },
      },
      std::move(command.value));
}

boost::asio::awaitable<base::Result<void>> dispatch_command(std::shared_ptr<DispatchClient> client, Route route,
                                                            std::string session_dir,
                                                            std::shared_ptr<CliClientFeatures> features) {
  if (auto* alone = std::get_if<AloneTask>(&route.task)) {
    auto running = alone->run();
    co_return co_await std::move(running);
  }
  if (auto* with_client = std::get_if<ClientTask>(&route.task)) {
    co_return co_await client->run_client_command(std::move(*with_client), std::move(session_dir));
  }
  co_return co_await run_under_session(*client, std::move(std::get<SessionTask>(route.task)),
                                       route.without_session_notice, route.finds_session_first, features);
}

}  // namespace kivo::cli
