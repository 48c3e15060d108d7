#include "commands/session/logout.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/error_text.h"
#include "base/log.h"
#include "base/process.h"
#include "base/shown.h"
#include "features/local_data.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli::commands::logout";

}  // namespace

boost::asio::awaitable<base::Result<void>> run_logout(LogoutClient& client) {
  co_await client.emit_logout_event();
  if (auto remote = co_await client.logout_remote_session(); !remote) {
    base::write_all(STDERR_FILENO, base::format_shown("Error logging out: {}\n", remote.error().message()));
    base::write_all(STDERR_FILENO,
                    "There has been an error during the logout process. If it persists, you may run 'kivo-cli "
                    "logout --force'\n");
    base::request_exit(1);
  }
  co_await client.persist_session_store();
  auto provider = co_await client.key_provider();
  if (!provider) co_return std::unexpected(std::move(provider.error()).context("Error getting key provider"));
  auto removal = (*provider)->remove_key();
  if (auto removed = co_await std::move(removal); !removed) {
    LOG_WARN(kLog, "Error removing local key: {}", base::format_with_causes(removed.error()));
  }
  auto removed = co_await remove_base_dir();
  if (!removed) co_return removed;
  base::write_all(STDOUT_FILENO, "Successfully logged out\n");
  co_return base::Result<void>{};
}

}  // namespace kivo::cli
