#include "dispatch.h"

#include <unistd.h>

#include <utility>
#include <variant>

#include "base/error_text.h"
#include "base/log.h"
#include "base/process.h"
#include "commands/session/logout.h"
#include "commands/offline/password.h"
#include "commands/offline/support.h"
#include "commands/offline/totp.h"
#include "cli/command_tree.h"
#include "cli/completions.h"
#include "cli/parse_cli.h"
#include "commands/token/agent.h"
#include "commands/export/command.h"
#include "commands/folder/command.h"
#include "commands/session/info.h"
#include "commands/secrets/inject.h"
#include "commands/vault/invite.h"
#include "commands/item/command.h"
#include "commands/session/login.h"
#include "commands/session/logout.h"
#include "commands/organization/command.h"
#include "commands/offline/password.h"
#include "commands/token/personal_access_token.h"
#include "commands/secrets/run.h"
#include "commands/session/session.h"
#include "commands/session/settings.h"
#include "commands/vault/share.h"
#include "commands/ssh_agent/ssh_agent.h"
#include "commands/offline/support.h"
#include "commands/offline/totp.h"
#include "commands/session/user.h"
#include "commands/update/install.h"
#include "commands/vault/command.h"
#include "features/local_data.h"
#include "kivo/auth/logout.h"
#include "kivo/telemetry/usage_events.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli";
constexpr const char* kTelemetryLog = "kivo_cli::telemetry";

namespace common = ostrel::kivo_common;

common::WordSeparator word_separator(WordSeparatorArg arg) {
  switch (arg) {
    case WordSeparatorArg::Hyphens:
      return common::WordSeparator::Hyphens;
    case WordSeparatorArg::Spaces:
      return common::WordSeparator::Spaces;
    case WordSeparatorArg::Periods:
      return common::WordSeparator::Periods;
    case WordSeparatorArg::Commas:
      return common::WordSeparator::Commas;
    case WordSeparatorArg::Underscores:
      return common::WordSeparator::Underscores;
    case WordSeparatorArg::Numbers:
      return common::WordSeparator::Numbers;
    case WordSeparatorArg::NumbersAndSymbols:
      return common::WordSeparator::NumbersAndSymbols;
  }
  return common::WordSeparator::Hyphens;
}

// ---- the handlers that run under a session ----

class SessionLogoutClient final : public LogoutClient {
 public:
  explicit SessionLogoutClient(const SessionCommandContext& context) : context_(context) {}
  boost::asio::awaitable<void> emit_logout_event() override {
    const CommandExecutedEvent event("logout");
    co_await emit_telemetry_event(*context_.client, event);
  }
  boost::asio::awaitable<base::Result<void>> logout_remote_session() override {
    co_return co_await kivo::logout_remote_session(*context_.api_client);
  }
  boost::asio::awaitable<void> persist_session_store() override {
    co_await save_session_at_exit(context_.store);
  }
  boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> key_provider() override {
    co_return co_await context_.client->get_features_component();
  }

 private:
  const SessionCommandContext& context_;
};

boost::asio::awaitable<base::Result<void>> run_logout_command(SessionCommandContext context,
                                                                              CliCommand::Logout) {
  SessionLogoutClient client(context);
  co_return co_await run_logout(client);
}

boost::asio::awaitable<base::Result<void>> run_session_lock_command(SessionCommandContext context,
                                                                                    SessionCommand command) {
  co_return co_await run_session_command(context.client, std::move(command), context.store);
}

boost::asio::awaitable<base::Result<void>> run_share_session_command(SessionCommandContext context,
                                                                                     ShareCommand command) {
  co_return co_await run_share_command(context.client, std::move(command), ShareListServices{});
}

boost::asio::awaitable<base::Result<void>> run_vault_session_command(SessionCommandContext context,
                                                                                     VaultCommand command) {
  VaultCommandServices services;
  co_return co_await run_vault_command(context.client, std::move(command), std::move(services));
}

boost::asio::awaitable<base::Result<void>> run_info_session_command(SessionCommandContext context,
                                                                                    CliCommand::Info command) {
  co_return co_await run_info_command(context.client, std::move(command), context.store);
}

boost::asio::awaitable<base::Result<void>> run_user_session_command(SessionCommandContext context,
                                                                                    UserCommand command) {
  co_return co_await run_user_command(context.client, std::move(command), context.store, run_organization_command);
}

boost::asio::awaitable<base::Result<void>> run_invite_session_command(SessionCommandContext context,
                                                                                      InviteCommand command) {
  co_return co_await run_invite_command(context.client, std::move(command));
}

boost::asio::awaitable<base::Result<void>> run_organization_session_command(
    SessionCommandContext context, OrganizationCommand command) {
  co_return co_await run_organization(context.client, std::move(command));
}

boost::asio::awaitable<base::Result<void>> run_settings_session_command(SessionCommandContext context,
                                                                                        SettingsCommand command) {
  co_return co_await run_settings_command(context.client, std::move(command));
}

boost::asio::awaitable<base::Result<void>> run_item_session_command(SessionCommandContext context,
                                                                                    ItemCommand command) {
  // Made in a statement of its own: GCC 12 destroys temporaries of a co_await operand twice.
  ItemCommandContext item_context{context.client};
  auto task = run_item_command(std::move(item_context), std::move(command));
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> run_inject_session_command(SessionCommandContext context,
                                                                                      CliCommand::Inject command) {
  auto injecting = run_inject_command(context.client, std::move(command));
  co_return co_await std::move(injecting);
}

// `run` saves the session store itself before its child starts, since it
// ends the process from there.
boost::asio::awaitable<base::Result<void>> run_run_command(SessionCommandContext context,
                                                                           CliCommand::Run command) {
  auto save = [store = context.store]() -> boost::asio::awaitable<void> { co_await save_session_at_exit(store); };
  // The awaitable is made in a statement of its own: g++ 12 destroys the
  // temporaries of a call inside a co_await expression twice.
  auto running = run_with_secrets(context.client, std::move(save), std::move(command));
  co_return co_await std::move(running);
}

boost::asio::awaitable<base::Result<void>> run_export_session_command(SessionCommandContext context,
                                                                                      ExportCommand command) {
  ExportServices services = default_export_services();
  co_return co_await run_export(context.client, std::move(command), std::move(services));
}

boost::asio::awaitable<base::Result<void>> run_folder_session_command(SessionCommandContext context,
                                                                                      FolderCommand command) {
  // (g++ 12: the context is not a temporary inside the co_await operand.)
  const ItemCommandContext folder_context{context.client};
  co_return co_await run_folder_command(folder_context, std::move(command));
}

boost::asio::awaitable<base::Result<void>> run_token_session_command(
    SessionCommandContext context, PersonalAccessTokenCommand command) {
  co_return co_await run_personal_access_token_command(context.client, std::move(command));
}

boost::asio::awaitable<base::Result<void>> run_agent_session_command(SessionCommandContext context,
                                                                                     AgentCommand command) {
  co_return co_await run_agent_command(context.client, std::move(command));
}

boost::asio::awaitable<base::Result<void>> run_ssh_agent_session_command(
    SessionCommandContext context, SshAgentCommand command) {
  ssh_agent::SshAgentServices services{context.client, context.store};
  auto running = ssh_agent::run_ssh_agent_command(std::move(services), std::move(command));
  co_return co_await std::move(running);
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
  write_ignoring_failure(STDOUT_FILENO, generate_completions(definition, completions.shell, "kivo-cli"));
  co_return base::Result<void>{};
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

// One entry per alternative of the parsed command: a command the table
// leaves out does not compile.
template <class... Handlers>
struct Entries : Handlers... {
  using Handlers::operator()...;
};
// Spelled out for compilers without deduction from an aggregate's bases.
template <class... Handlers>
Entries(Handlers...) -> Entries<Handlers...>;

// ---- the session gate ----

// A failed gate: the session directory goes, and the command fails with the
// removal's error or the gate's message.
boost::asio::awaitable<base::Result<void>> refuse_and_remove() {
  auto removed = co_await remove_base_dir();
  if (!removed) co_return removed;
  co_return base::fail(std::string(kNeedsSessionMessage));
}

// Kept out of line: inlined into the dispatcher's frame, g++ 12 reports a
// false mismatch between the frames' allocation and release functions.
[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> run_under_session(
    ApiClient& client, SessionTask task, std::string_view without_session_notice,
    const std::shared_ptr<CliClientFeatures>& features) {
  auto stored = co_await client.stored_session();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    if (!without_session_notice.empty()) {
      base::write_all(STDERR_FILENO, without_session_notice);
      co_return base::Result<void>{};
    }
    LOG_ERROR(kLog, "Command is not logout there is no session");
    co_return base::fail(std::string(kNeedsSessionMessage));
  }
  StoredSession session = std::move(**stored);
  if (!session.authenticated) {
    LOG_ERROR(kLog, "Session is some but is not logged in");
    co_return co_await refuse_and_remove();
  }
  if (!session.has_kivo_scope) {
    LOG_ERROR(kLog, "Session is some but needs extra password");
    co_return co_await refuse_and_remove();
  }

  co_await init_user_storages(*features, session.user_id);
  LOG_INFO(kLog, "Creating client with AccountType: {}", auth::account_type_name(session.account_type));
  auto core = co_await client.new_kivo_client(session.account_type);
  if (!core) co_return std::unexpected(std::move(core.error()));
  co_await (*core)->sync_core_events();
  if (session.user_id) {
    auto sent = co_await (*core)->send_telemetry_events(*session.user_id);
    if (!sent) LOG_WARN(kTelemetryLog, "Error sending telemetry data: {}", base::format_with_causes(sent.error()));
  }
  co_return co_await (*core)->run_command(std::move(task));
}

}  // namespace

Route route_command(CliCommand command) {
  const std::string_view name = top_level_name(command);
  return std::visit(
      Entries{
          [&](CliCommand::Agent agent) { return session_route<run_agent_session_command>(name, std::move(agent)); },
          [&](CliCommand::Login login) { return client_route<run_login_client_command>(name, std::move(login)); },
          [&](CliCommand::Logout logout) {
            if (logout.force) {
              Route route{AloneTask{run_force_logout}};
              route.before_local_state = true;
              return route;
            }
            return session_route<run_logout_command>(name, logout, kNotLoggedInNotice);
          },
          [&](CliCommand::Info info) { return session_route<run_info_session_command>(name, std::move(info)); },
          [&](CliCommand::Inject inject) {
            return session_route<run_inject_session_command>(name, std::move(inject));
          },
          [&](CliCommand::Run run) { return session_route<run_run_command>(name, std::move(run)); },
          [&](CliCommand::Vault vault) { return session_route<run_vault_session_command>(name, std::move(vault)); },
          [&](CliCommand::Item item) { return session_route<run_item_session_command>(name, std::move(item)); },
          [&](CliCommand::Folder folder) {
            return session_route<run_folder_session_command>(name, std::move(folder));
          },
          [&](CliCommand::Export exp) { return session_route<run_export_session_command>(name, std::move(exp)); },
          [&](CliCommand::Organization organization) {
            return session_route<run_organization_session_command>(name, std::move(organization));
          },
          [&](CliCommand::Invite invite) {
            return session_route<run_invite_session_command>(name, std::move(invite));
          },
          [&](CliCommand::Password password) { return alone_route<run_password_command>(std::move(password)); },
          [&](CliCommand::PersonalAccessToken token) {
            return session_route<run_token_session_command>(name, std::move(token));
          },
          [&](CliCommand::Totp totp) { return alone_route<run_totp_command>(std::move(totp)); },
          [&](CliCommand::Share share) { return session_route<run_share_session_command>(name, std::move(share)); },
          [&](CliCommand::User user) { return session_route<run_user_session_command>(name, std::move(user)); },
          [&](CliCommand::Session session) {
            return session_route<run_session_lock_command>(name, std::move(session));
          },
          [&](CliCommand::SshAgent ssh) { return session_route<run_ssh_agent_session_command>(name, std::move(ssh)); },
          [&](CliCommand::Settings settings) {
            return session_route<run_settings_session_command>(name, std::move(settings));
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

boost::asio::awaitable<base::Result<void>> run_password_command(PasswordCommand command) {
  if (auto* score = std::get_if<PasswordCommand::Score>(&command.value)) {
    co_return print_password_score(score->password, score->output == OutputFormat::Json);
  }
  const auto& generate = std::get<PasswordCommand::Generate>(command.value);
  if (const auto* random = std::get_if<PasswordGenerateCommand::Random>(&generate.value)) {
    common::RandomPasswordOptions options;
    options.length = random->length;
    options.numbers = random->numbers.value_or(true);
    options.uppercase_letters = random->uppercase_letters.value_or(true);
    options.symbols = random->symbols.value_or(true);
    co_return run_password_generate(options, random->output == OutputFormat::Json);
  }
  const auto& passphrase = std::get<PasswordGenerateCommand::Passphrase>(generate.value);
  common::PassphraseOptions options;
  options.count = passphrase.count;
  options.separator = word_separator(passphrase.separator);
  options.capitalise = passphrase.capitalise.value_or(true);
  options.include_numbers = passphrase.include_numbers.value_or(true);
  co_return run_password_generate(options, passphrase.output == OutputFormat::Json);
}

boost::asio::awaitable<base::Result<void>> run_totp_command(TotpCommand command) {
  const auto& generate = std::get<TotpCommand::Generate>(command.value);
  co_return run_totp_generate(generate.secret_or_uri, generate.output == OutputFormat::Json);
}

boost::asio::awaitable<base::Result<void>> dispatch_command(std::shared_ptr<ApiClient> client, Route route,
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
                                       route.without_session_notice, features);
}

}  // namespace kivo::cli
