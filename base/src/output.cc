#include "base/output.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/process.h"

namespace base {

Result<void> write_without_sigpipe(int fd, std::string_view text) {
  // A write to a pipe whose reader is gone raises SIGPIPE in the writing
  // thread. Block it here, and take it back if this write raised it, so the
  // caller sees EPIPE and decides.
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  const bool blocked = pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) == 0;
  const bool was_pending = blocked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  Result<void> written = write_all(fd, text);
  if (blocked) {
    sigemptyset(&pending);
    if (!was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_only, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  return written;
}

void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the one just found closed. Opened the
    // other way round from its use, so that using it fails.
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      (void)::dup2(held, fd);
      ::close(held);
    }
  }
}

void exit_on_closed_pipe(const Error& error) {
  const OsError* os = error.find<OsError>();
  if (os != nullptr && os->code == EPIPE) ::_exit(kClosedPipeStatus);
}

Result<void> write_stdout(std::string_view text) {
  Result<void> written = write_without_sigpipe(STDOUT_FILENO, text);
  if (written) return written;
  exit_on_closed_pipe(written.error());
  return fail(std::move(written.error()).context(std::string(kStdoutWriteFailedText)));
}

void write_stderr(std::string_view text) { (void)write_without_sigpipe(STDERR_FILENO, text); }

}  // namespace base
