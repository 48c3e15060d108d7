#include "cli_main.h"

#include <fmt/format.h>
#include <unistd.h>

#include <variant>

#include "base/process.h"
#include "cli/command_tree.h"
#include "cli/commands.h"
#include "cli/completions.h"
#include "cli/parse_cli.h"
#include "kivo/errors.h"
#include "logs.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<void>> run_cli() {
  init_logging();
  Cli cli = parse_cli();

  // The two short-cuts run alone, before anything touches local state.
  if (const auto* logout = std::get_if<CliCommand::Logout>(&cli.command.value); logout && logout->force) {
    co_return base::fail("The forced logout (`logout --force`) is not built yet");
  }
  if (const auto* completions = std::get_if<CliCommand::Completions>(&cli.command.value)) {
    Command definition = build_cli_command();
    write_ignoring_failure(STDOUT_FILENO, generate_completions(definition, completions->shell, "kivo-cli"));
    co_return base::Result<void>{};
  }

  co_return base::fail(fmt::format("The `{}` command is not built yet", top_level_name(cli.command)));
}

boost::asio::awaitable<base::Result<void>> cli_main() {
  base::Result<void> result = co_await run_cli();
  if (!result && result.error().is<SessionInvalidatedError>()) {
    base::write_all(STDERR_FILENO, kSessionInvalidatedNotice);
    base::exit_now(1);
  }
  co_return result;
}

Outcome outcome_of(const base::Result<void>& result) {
  if (result) return {0, ""};
  return {1, base::format_error_report(result.error())};
}

}  // namespace kivo::cli
