#include "commands/secrets/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "base/os_error.h"
#include "base/process.h"

namespace kivo::cli {

namespace {

constexpr std::size_t kForwardPiece = 1024;
// The child's output and error pipes are made this large where the system
// allows it, and one read can take all that a busy child has written: a
// pipe of the default 64 KiB costs sixteen times the system calls and
// switches between the child and the copier.
constexpr int kOutputPipeSize = 1 << 20;
constexpr std::size_t kReadBuffer = 1 << 20;
// A read is never offered less room than this; a line longer than the
// buffer grows it. The buffer starts at this size, so that a child that
// writes little costs no zero-filled MiB (and no wiping of it) per stream;
// the first read that fills the room it was offered grows it to the full
// size.
constexpr std::size_t kMinimumRead = 65536;
constexpr int kReadFailuresBeforeGivingUp = 8;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose ends are close-on-exec and above the standard streams, so
// that the child's dup2 onto 0, 1 and 2 never meets an end already there.
base::Result<std::array<int, 2>> make_pipe() {
  std::array<int, 2> ends{-1, -1};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::unexpected(base::last_os_error());
  for (int& end : ends) {
    if (end > STDERR_FILENO) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(end);
    end = moved;
    if (moved < 0) {
      for (int& other : ends) close_fd(other);
      return std::unexpected(base::os_error(error));
    }
  }
  return ends;
}

void write_to_stream(int fd, std::string_view text) {
  std::lock_guard lock(stream_lock(fd));
  (void)base::write_all(fd, text);
}

// Lines of `complete` (each ending in "\n") with the "\r" before each "\n"
// removed, appended to `out`.
void append_without_carriage_returns(std::string_view complete, base::ZeroingString& out) {
  std::size_t start = 0;
  while (start < complete.size()) {
    const std::size_t end = complete.find('\n', start);
    std::size_t stop = end;
    if (stop > start && complete[stop - 1] == '\r') --stop;
    out.append(complete.data() + start, stop - start);
    out.push_back('\n');
    start = end + 1;
  }
}

iovec piece(std::string_view text) { return iovec{const_cast<char*>(text.data()), text.size()}; }

// Writes `pieces` whole, in order, however many calls that takes.
bool write_pieces(int fd, std::vector<iovec>& pieces) {
  std::size_t next = 0;
  while (next < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
    const ssize_t n = ::writev(fd, pieces.data() + next, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (next < pieces.size() && left >= pieces[next].iov_len) left -= pieces[next++].iov_len;
    if (left > 0) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }
  return true;
}

}  // namespace

std::mutex& stream_lock(int fd) {
  static std::mutex out_lock;
  static std::mutex err_lock;
  return fd == STDERR_FILENO ? err_lock : out_lock;
}

std::vector<base::ZeroingString> child_environment(char** inherited, const SecretEnvironment& overrides) {
  std::vector<base::ZeroingString> out;
  std::unordered_map<std::string_view, std::size_t> at;
  for (char** entry = inherited; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (at.contains(name)) continue;
    at.emplace(name, out.size());
    out.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) {
    base::ZeroingString entry(name);
    entry.push_back('=');
    entry.append(value.view());
    auto found = at.find(name);
    if (found != at.end()) {
      out[found->second] = std::move(entry);
    } else {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

base::Result<ChildProcess> spawn_child(const std::vector<std::string>& command,
                                       const std::vector<base::ZeroingString>& environment) {
  const std::string& program = command.front();
  auto failed = [&](int error) {
    return std::unexpected(base::os_error(error).context(fmt::format("Failed to execute command: {}", program)));
  };
  auto input = make_pipe();
  if (!input) return failed(input.error().find<base::OsError>()->code);
  auto output = make_pipe();
  if (!output) {
    for (int& fd : *input) close_fd(fd);
    return failed(output.error().find<base::OsError>()->code);
  }
  auto errors = make_pipe();
  if (!errors) {
    for (int& fd : *input) close_fd(fd);
    for (int& fd : *output) close_fd(fd);
    return failed(errors.error().find<base::OsError>()->code);
  }

  // Larger output pipes only save system calls: a system that refuses
  // keeps the default size.
  (void)::fcntl((*output)[0], F_SETPIPE_SZ, kOutputPipeSize);
  (void)::fcntl((*errors)[0], F_SETPIPE_SZ, kOutputPipeSize);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, (*input)[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, (*output)[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, (*errors)[1], STDERR_FILENO);

  // The program ignores SIGPIPE and SIGXFSZ and watches SIGINT; the child
  // starts with none of these, and with nothing blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  // posix_spawnp reads the vectors and never writes through them.
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  ChildProcess child;
  const int rc = ::posix_spawnp(&child.pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_fd((*input)[0]);
  close_fd((*output)[1]);
  close_fd((*errors)[1]);
  if (rc != 0) {
    close_fd((*input)[1]);
    close_fd((*output)[0]);
    close_fd((*errors)[0]);
    return failed(rc);
  }
  // Through syscall(2): glibc 2.36 declares its wrappers without C linkage.
  child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  child.stdin_fd = (*input)[1];
  child.stdout_fd = (*output)[0];
  child.stderr_fd = (*errors)[0];
  return child;
}

void forward_stdin(int from, int child_stdin) {
  char buffer[kForwardPiece];
  while (true) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_to_stream(STDERR_FILENO, fmt::format("Error reading from stdin: {}\n", base::last_os_error().message()));
      break;
    }
    if (n == 0) break;
    if (auto written = base::write_all(child_stdin, std::string_view(buffer, static_cast<std::size_t>(n))); !written) {
      write_to_stream(STDERR_FILENO, fmt::format("Error writing to child stdin: {}\n", written.error().message()));
      break;
    }
  }
  base::secure_zero(buffer, sizeof buffer);
  ::close(child_stdin);
}

bool copy_child_output(int from, int to, const OutputMasker* masker, ChildStream which) {
  const std::string_view name = which == ChildStream::Stdout ? "stdout" : "stderr";
  // The child's bytes not yet written, read straight into place: the line
  // being read at the front, room for the next read behind it.
  base::ZeroingString pending(kMinimumRead, '\0');
  std::size_t held = 0;
  base::ZeroingString lines;  // complete lines, line ends normalised
  std::vector<OutputMasker::Match> matches;
  std::vector<iovec> pieces;
  int failures = 0;

  // Writes the complete lines at the front of `pending` (up to `end`); the
  // last line of the stream, which had no line break of its own, keeps a
  // carriage return at its end.
  auto flush = [&](std::size_t end, bool last_line) {
    const std::string_view complete(pending.data(), end);
    std::string_view out = complete;
    if (!last_line && complete.find('\r') != std::string_view::npos) {
      lines.clear();
      append_without_carriage_returns(complete, lines);
      out = std::string_view(lines.data(), lines.size());
    }
    if (masker == nullptr) {
      std::lock_guard lock(stream_lock(to));
      return base::write_all(to, out).has_value();
    }
    // The text between the matches is written from where it was read.
    matches.clear();
    masker->find_matches(out, matches);
    pieces.clear();
    std::size_t written = 0;
    for (const auto& match : matches) {
      if (match.offset > written) pieces.push_back(piece(out.substr(written, match.offset - written)));
      pieces.push_back(piece(kConcealedText));
      written = match.offset + match.size;
    }
    if (written < out.size()) pieces.push_back(piece(out.substr(written)));
    std::lock_guard lock(stream_lock(to));
    return write_pieces(to, pieces);
  };

  bool ok = true;
  bool filled = false;  // the last read took all the room it was offered
  while (ok) {
    // A line longer than the buffer grows it, and so does a busy child.
    if (pending.size() - held < kMinimumRead || (filled && pending.size() < kReadBuffer)) {
      pending.resize(held + kReadBuffer);
    }
    const std::size_t room = pending.size() - held;
    const ssize_t n = ::read(from, pending.data() + held, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_to_stream(STDERR_FILENO, fmt::format("Error reading {}: {}\n", name, base::last_os_error().message()));
      held = 0;
      if (++failures >= kReadFailuresBeforeGivingUp) break;
      continue;
    }
    failures = 0;
    filled = static_cast<std::size_t>(n) == room;
    if (n == 0) {
      if (held > 0) {
        pending[held++] = '\n';
        ok = flush(held, true);
      }
      break;
    }
    const std::size_t searched = held;
    held += static_cast<std::size_t>(n);
    // Only the new bytes can end a line: a long line costs no rescans.
    const void* found = ::memrchr(pending.data() + searched, '\n', static_cast<std::size_t>(n));
    if (found == nullptr) continue;
    const std::size_t complete = static_cast<std::size_t>(static_cast<const char*>(found) - pending.data()) + 1;
    ok = flush(complete, false);
    std::memmove(pending.data(), pending.data() + complete, held - complete);
    held -= complete;
  }
  ::close(from);
  return ok;
}

int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

void signal_child_process(const ChildProcess& child, int signal) {
  if (child.pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, child.pidfd, signal, nullptr, 0);
  } else if (child.pid > 0) {
    ::kill(child.pid, signal);
  }
}

void terminate_child_process(const ChildProcess& child) { signal_child_process(child, SIGKILL); }

bool child_has_ended(const ChildProcess& child) {
  siginfo_t info{};
  // The program's own child: no such child means the wait has reaped it.
  if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == child.pid;
}

}  // namespace kivo::cli
