#include "session_commands.h"

#include <fmt/format.h>

#include <variant>

#include "commands/logout.h"
#include "tavik/sessions/session.h"

namespace kivo::cli {

namespace {

// The remote half of `logout`: the session ends on the service (a refused or
// failed request does not stop the logout), its record leaves the store, and
// the cookie jar is emptied.
boost::asio::awaitable<base::Result<void>> end_remote_session(const SessionCommandContext& context) {
  auto session = co_await tavik::get_session(context.client->api_client.sessions, tavik::SessionKey{});
  if (!session) co_return base::fail("Error getting client session");
  co_await session->delete_session();
  if (context.cookies) tavik::replace_jar_cookies(*context.cookies, {});
  co_return base::Result<void>{};
}

class SessionLogoutClient final : public LogoutClient {
 public:
  explicit SessionLogoutClient(const SessionCommandContext& context) : context_(context) {}
  boost::asio::awaitable<void> emit_logout_event() override { co_return; }
  boost::asio::awaitable<base::Result<void>> logout_remote_session() override {
    co_return co_await end_remote_session(context_);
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

[[gnu::noinline]] boost::asio::awaitable<base::Result<void>> route_session_command(SessionCommandContext context, CliCommand command) {
  if (std::holds_alternative<CliCommand::Logout>(command.value)) {
    co_return co_await run_logout_command(std::move(context));
  }
  co_return std::unexpected(command_not_built_error(command));
}

boost::asio::awaitable<void> KivoCoreSession::sync_core_events() { co_return; }

boost::asio::awaitable<base::Result<void>> KivoCoreSession::send_telemetry_events(const std::string&) {
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> KivoCoreSession::run_command(CliCommand command) {
  co_return co_await route_session_command(context_, std::move(command));
}

}  // namespace kivo::cli
