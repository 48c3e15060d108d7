// The process entry: builds the runtime, runs `cli_main` on it and turns the
// outcome into the exit status.
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <exception>

#include "base/output.h"
#include "base/process.h"
#include "base/runtime.h"
#include "cli_main.h"

namespace {

// The program's work is waiting on the service, the disk and the credential
// store, with short bursts of CPU (decryption, parsing) in between; blocking
// work has its own pool. Two workers keep one burst from holding up the
// connections' readers and writers; more only add threads to start and
// hand-offs between them (docs/architecture.md has the measurements). The
// main thread is one of them: it would otherwise only wait.
constexpr std::size_t kWorkerThreads = 2;

// A core file or a debugger attached by another process of the same user
// would see the keys, tokens and decrypted items this process holds. Both
// are turned off before anything is read; a failure leaves the defaults.
void forbid_memory_dumps() {
  const struct rlimit none = {0, 0};
  (void)setrlimit(RLIMIT_CORE, &none);
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// A write past the file size limit (`ulimit -f`) raises SIGXFSZ, which
// would end the program half-way through what it writes (a PID file left
// empty, a started daemon left behind). Ignored, the write fails with EFBIG
// and is reported as the failed write it is.
void ignore_file_size_signal() { (void)::signal(SIGXFSZ, SIG_IGN); }

}  // namespace

int main(int argc, char** argv) {
  base::hold_standard_descriptors();
  forbid_memory_dumps();
  ignore_file_size_signal();
  base::set_command_line(argc, argv);
  auto runtime = base::Runtime::build(kWorkerThreads - 1);
  if (!runtime) {
    base::write_stderr(runtime.error().message() + "\n");
    return 101;
  }
  int status = 0;
  try {
    base::Result<void> result = (*runtime)->run_to_end(kivo::cli::cli_main());
    auto outcome = kivo::cli::outcome_of(result);
    base::write_stderr(outcome.report);
    status = outcome.status;
  } catch (const base::ExitRequest& exit) {
    status = exit.status;
  } catch (const std::exception& e) {
    base::write_stderr(fmt::format("internal error: {}\n", e.what()));
    status = 101;
  } catch (...) {
    base::write_stderr("internal error\n");
    status = 101;
  }
  std::fflush(nullptr);
  return status;
}
