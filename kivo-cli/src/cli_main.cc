#include "cli_main.h"

#include <unistd.h>

#include "base/process.h"
#include "kivo/errors.h"
#include "logs.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<void>> run_cli() {
  init_logging();
  co_return base::fail("The command-line argument model is not built yet");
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
