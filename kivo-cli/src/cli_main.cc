#include "cli_main.h"

#include <unistd.h>

#include <variant>

#include "base/output.h"
#include "base/process.h"
#include "cli/parse_cli.h"
#include "client.h"
#include "commands/session/logout.h"
#include "dispatch.h"
#include "features/key_providers.h"
#include "features/local_data.h"
#include "features/session_dir.h"
#include "kivo-db/db.h"
#include "kivo/session/invalidated.h"
#include "logs.h"
#include "update/check.h"

namespace kivo::cli {

namespace {

// The start-up of a `logout` whose session has no database, made of the key
// provider alone; the session is saved at the end as every command's is.
boost::asio::awaitable<base::Result<void>> logout_without_database(std::string session_dir,
                                                                   std::shared_ptr<LocalKeyProvider> provider,
                                                                   std::string_view without_session_notice) {
  CliClientFeatures::Components components;
  components.local_key_provider = provider;
  auto features = std::make_shared<CliClientFeatures>(std::move(components));
  auto building = build_api_client(session_dir, std::move(features));
  auto client = co_await std::move(building);
  if (!client) co_return std::unexpected(std::move(client.error()).context("Error getting client"));
  auto logging_out = run_logout_without_database(**client, std::move(provider), without_session_notice);
  base::Result<void> result = co_await std::move(logging_out);
  co_await (*client)->save_session_at_exit();
  co_return result;
}

}  // namespace

boost::asio::awaitable<base::Result<void>> run_cli() {
  init_logging();
  Cli cli = parse_cli();
  Route route = route_command(std::move(cli.command));

  // The short-cuts run alone, before anything touches local state.
  if (route.before_local_state) {
    auto running = std::get<AloneTask>(route.task).run();
    co_return co_await std::move(running);
  }

  // A plain `logout` makes nothing before it knows there is a session: what
  // a logout stopped short left goes, and without a session file it ends
  // with its notice.
  if (route.finds_session_first) {
    auto removing = remove_without_session(
        [](std::string dir) { return select_local_key_provider(std::move(dir), ForceLogoutFn{}); });
    auto found = co_await std::move(removing);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found == StoredSessionFound::Absent) {
      base::write_stderr(route.without_session_notice);
      co_return base::Result<void>{};
    }
  }

  auto session_dir = resolve_session_dir();
  if (!session_dir) co_return std::unexpected(std::move(session_dir.error()).context("Error getting base dir"));

  if (route.checks_for_update) co_await check_for_update(*session_dir);

  auto provider = select_local_key_provider(*session_dir, [] { return force_logout(); });
  if (!provider) co_return std::unexpected(std::move(provider.error()).context("Error creating client features"));
  // A `logout` that found the session file makes no database: without one
  // it ends the session with the API client alone.
  std::shared_ptr<LocalKeyProvider> key_provider = *provider;
  auto building = new_cli_client_features(*session_dir, std::move(*provider),
                                          route.long_running ? 1 : db::default_pool_size(), !route.finds_session_first);
  auto features = co_await std::move(building);
  if (!features && route.finds_session_first && db::is_database_missing(features.error())) {
    auto logging_out = logout_without_database(*session_dir, std::move(key_provider), route.without_session_notice);
    co_return co_await std::move(logging_out);
  }
  if (!features) co_return std::unexpected(std::move(features.error()).context("Error creating client features"));

  auto client = co_await build_api_client(*session_dir, *features);
  if (!client) co_return std::unexpected(std::move(client.error()).context("Error getting client"));

  auto dispatching = dispatch_command(*client, std::move(route), *session_dir, std::move(*features));
  base::Result<void> result = co_await std::move(dispatching);
  if (!result && result.error().is<SessionInvalidatedError>()) {
    // The service ended the session and its local data was cleared: nothing
    // is saved, and what a background save wrote meanwhile goes too.
    co_await (*client)->discard_local_session();
    co_return result;
  }
  // Whatever the outcome: the store may hold refreshed tokens or cookies.
  co_await (*client)->save_session_at_exit();
  co_return result;
}

boost::asio::awaitable<base::Result<void>> cli_main() {
  base::Result<void> result = co_await run_cli();
  if (!result && result.error().is<SessionInvalidatedError>()) {
    base::write_stderr(kSessionInvalidatedNotice);
    base::exit_now(1);
  }
  co_return result;
}

Outcome outcome_of(const base::Result<void>& result) {
  if (result) return {0, ""};
  return {1, base::format_error_report(result.error())};
}

}  // namespace kivo::cli
