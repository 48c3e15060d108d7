// The process entry: builds the runtime, runs `cli_main` on it and turns the
// outcome into the exit status.
#include <unistd.h>

#include <exception>

#include <fmt/format.h>

#include "base/process.h"
#include "base/runtime.h"
#include "cli_main.h"

int main(int argc, char** argv) {
  base::set_command_line(argc, argv);
  auto runtime = base::Runtime::build();
  if (!runtime) {
    base::write_all(STDERR_FILENO, runtime.error().message() + "\n");
    return 101;
  }
  int status = 0;
  try {
    base::Result<void> result = (*runtime)->block_on(kivo::cli::cli_main());
    (*runtime)->shutdown();
    auto outcome = kivo::cli::outcome_of(result);
    base::write_all(STDERR_FILENO, outcome.report);
    status = outcome.status;
  } catch (const base::ExitRequest& exit) {
    status = exit.status;
  } catch (const std::exception& e) {
    base::write_all(STDERR_FILENO, fmt::format("internal error: {}\n", e.what()));
    status = 101;
  } catch (...) {
    base::write_all(STDERR_FILENO, "internal error\n");
    status = 101;
  }
  std::fflush(nullptr);
  return status;
}
