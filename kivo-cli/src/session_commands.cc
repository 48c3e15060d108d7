#include "session_commands.h"

#include <fmt/format.h>

#include <variant>

#include "commands/agent.h"
#include "commands/export.h"
#include "commands/folder.h"
#include "commands/info.h"
#include "commands/inject.h"
#include "commands/invite.h"
#include "commands/item.h"
#include "commands/logout.h"
#include "commands/organization.h"
#include "commands/personal_access_token.h"
#include "commands/run.h"
#include "commands/session.h"
#include "commands/settings.h"
#include "commands/share.h"
#include "commands/ssh_agent/ssh_agent.h"
#include "commands/user.h"
#include "commands/vault.h"
#include "kivo/auth/logout.h"
#include "kivo/client.h"
#include "kivo/client_features.h"
#include "kivo/events/telemetry.h"
#include "kivo/events/core_events.h"
#include "kivo/events/first_time_setup.h"
#include "telemetry_send.h"

namespace kivo::cli {

namespace {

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

}  // namespace

base::Error command_not_built_error(const CliCommand& command) {
  return base::Error(fmt::format("The `{}` command is not built yet", top_level_name(command)));
}

[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> run_logout_command(SessionCommandContext context) {
  SessionLogoutClient client(context);
  co_return co_await run_logout(client);
}

[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> run_share_session_command(SessionCommandContext context,
                                                                                     ShareCommand command) {
  co_return co_await run_share_command(context.client, std::move(command), ShareListServices{});
}

[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> run_vault_session_command(SessionCommandContext context,
                                                                                     VaultCommand command) {
  VaultCommandServices services;
  co_return co_await run_vault_command(context.client, std::move(command), std::move(services));
}

// `run` saves the session store itself before its child starts, since it
// ends the process from there.
[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> run_run_command(SessionCommandContext context,
                                                                           CliCommand::Run command) {
  auto save = [store = context.store]() -> boost::asio::awaitable<void> { co_await save_session_at_exit(store); };
  // The awaitable is made in a statement of its own: g++ 12 destroys the
  // temporaries of a call inside a co_await expression twice.
  auto running = run_with_secrets(context.client, std::move(save), std::move(command));
  co_return co_await std::move(running);
}

[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> run_export_session_command(SessionCommandContext context,
                                                                                      ExportCommand command) {
  ExportServices services = default_export_services();
  co_return co_await run_export(context.client, std::move(command), std::move(services));
}

[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> route_session_command(SessionCommandContext context, CliCommand command) {
  if (std::holds_alternative<CliCommand::Logout>(command.value)) {
    co_return co_await run_logout_command(std::move(context));
  }
  if (auto* session = std::get_if<CliCommand::Session>(&command.value)) {
    co_return co_await run_session_command(context.client, std::move(*session), context.store);
  }
  if (auto* share = std::get_if<CliCommand::Share>(&command.value)) {
    co_return co_await run_share_session_command(std::move(context), std::move(*share));
  }
  if (auto* vault = std::get_if<CliCommand::Vault>(&command.value)) {
    co_return co_await run_vault_session_command(std::move(context), std::move(*vault));
  }
  if (auto* info = std::get_if<CliCommand::Info>(&command.value)) {
    co_return co_await run_info_command(context.client, std::move(*info), context.store);
  }
  if (auto* user = std::get_if<CliCommand::User>(&command.value)) {
    co_return co_await run_user_command(context.client, std::move(*user), context.store, run_organization_command);
  }
  if (auto* invite = std::get_if<CliCommand::Invite>(&command.value)) {
    co_return co_await run_invite_command(context.client, std::move(*invite));
  }
  if (auto* organization = std::get_if<CliCommand::Organization>(&command.value)) {
    co_return co_await run_organization(context.client, std::move(*organization));
  }
  if (auto* settings = std::get_if<CliCommand::Settings>(&command.value)) {
    co_return co_await run_settings_command(context.client, std::move(*settings));
  }
  if (auto* item = std::get_if<CliCommand::Item>(&command.value)) {
    // Made in a statement of its own: GCC 12 destroys temporaries of a co_await operand twice.
    ItemCommandContext item_context{context.client};
    auto task = run_item_command(std::move(item_context), std::move(*item));
    co_return co_await std::move(task);
  }
  if (auto* inject = std::get_if<CliCommand::Inject>(&command.value)) {
    auto injecting = run_inject_command(context.client, std::move(*inject));
    co_return co_await std::move(injecting);
  }
  if (auto* run = std::get_if<CliCommand::Run>(&command.value)) {
    co_return co_await run_run_command(std::move(context), std::move(*run));
  }
  if (auto* exp = std::get_if<CliCommand::Export>(&command.value)) {
    co_return co_await run_export_session_command(std::move(context), std::move(*exp));
  }
  if (auto* folder = std::get_if<CliCommand::Folder>(&command.value)) {
    // (g++ 12: the context is not a temporary inside the co_await operand.)
    const ItemCommandContext folder_context{context.client};
    co_return co_await run_folder_command(folder_context, std::move(*folder));
  }
  if (auto* token = std::get_if<CliCommand::PersonalAccessToken>(&command.value)) {
    co_return co_await run_personal_access_token_command(context.client, std::move(*token));
  }
  if (auto* agent = std::get_if<CliCommand::Agent>(&command.value)) {
    co_return co_await run_agent_command(context.client, std::move(*agent));
  }
  if (auto* ssh = std::get_if<SshAgentCommand>(&command.value)) {
    ssh_agent::SshAgentServices services{context.client, context.store};
    auto running = ssh_agent::run_ssh_agent_command(std::move(services), std::move(*ssh));
    co_return co_await std::move(running);
  }
  co_return std::unexpected(command_not_built_error(command));
}

boost::asio::awaitable<void> KivoCoreSession::sync_core_events() { co_await kivo::sync_core_events(*context_.client); }

boost::asio::awaitable<base::Result<void>> KivoCoreSession::send_telemetry_events(const std::string& user_id) {
  co_return co_await cli::send_telemetry_events(user_id, context_.features->db_pool(), *context_.client);
}

boost::asio::awaitable<base::Result<void>> KivoCoreSession::run_command(CliCommand command) {
  co_return co_await route_session_command(context_, std::move(command));
}

}  // namespace kivo::cli
