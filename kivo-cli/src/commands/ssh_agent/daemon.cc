#include "commands/ssh_agent/daemon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/os_error.h"
#include "base/output.h"
#include "base/process.h"
#include "base/text.h"
#include "commands/ssh_agent/agent.h"
#include "kivo-fs/file_system.h"

namespace kivo::cli::ssh_agent {

namespace {

constexpr int kStopWaits = 20;
constexpr auto kStopWait = std::chrono::milliseconds(100);
// Loading the keys takes a login and a listing of the vaults: on a slow
// machine or service that can take several seconds.
constexpr int kStartWaits = 150;
constexpr std::size_t kStatusLogLines = 10;

// Why what lies at `path` is not taken as the PID file (or the log): what
// belongs to another user, or leads there, is refused as every output of
// theirs is; anything else names what it is.
base::Error refusal(const std::filesystem::path& path) {
  if (auto owner = fs::check_output_owner(AT_FDCWD, path.native()); !owner) return std::move(owner.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::Error(fmt::format("{} is a symbolic link", base::utf8_lossy(path.native())));
  }
  return base::Error(fmt::format("{} is not a regular file", base::utf8_lossy(path.native())));
}

// Whether anything, even a dangling link, is at `path`.
bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The PID file is read only when it is a regular file of the user's, never
// through a link, and opened without waiting: a FIFO there would hold the
// command until someone wrote to it.
base::Result<DaemonInfo> read_daemon_info(const std::filesystem::path& path) {
  const std::string context = fmt::format("Failed to read {}", path.native());
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return base::fail(refusal(path).context(context));
  if (fd < 0) return base::fail(base::last_os_error().context(context));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return base::fail(refusal(path).context(context));
  }
  auto text = base::read_bytes_to_end(fd);
  ::close(fd);
  if (!text) return base::fail(std::move(text.error()).context(context));
  auto info = deserialize_daemon_info(base::as_text(*text));
  if (!info) return base::fail(std::move(info.error()).context(context));
  return info;
}

// The content of a log, or nothing when it is not a regular file: opened
// without waiting, so that a FIFO put at its path does not hold the command.
std::string read_log(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto read = base::read_bytes_to_end(fd); read) text = std::string(base::as_text(*read));
  }
  ::close(fd);
  return text;
}

// The last `n` lines of a file, or nothing.
std::string tail_lines(const std::string& path, std::size_t n) {
  std::istringstream in(read_log(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::move(line));
    if (lines.size() > n) lines.erase(lines.begin());
  }
  std::string text;
  for (const auto& line : lines) text += "    " + line + "\n";
  return text;
}

// The last line of a file that is not blank, trimmed; empty when there is none.
std::string last_log_line(const std::string& path) {
  std::istringstream in(read_log(path));
  std::string last;
  for (std::string line; std::getline(in, line);) {
    std::string_view trimmed = base::trim_ascii_white_space(line);
    if (!trimmed.empty()) last = std::string(trimmed);
  }
  return last;
}

// Opens the daemon's log for appending (0600, created when missing). A link
// is followed as the path names it, but the log must end at a regular file
// of the user's: another user's (or a link of theirs) is refused, and so is
// anything that is not a regular file, at once, without waiting on a FIFO.
base::Result<int> open_log_file(const std::filesystem::path& path) {
  const std::string context = fmt::format("Failed to open log file: {}", path.native());
  struct stat st {};
  auto opened =
      fs::open_output(AT_FDCWD, path.native(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY, 0600, st);
  if (!opened) {
    const auto* os = opened.error().find<base::OsError>();
    if (os != nullptr && (os->code == ENXIO || os->code == EISDIR)) return base::fail(refusal(path).context(context));
    if (os != nullptr) return base::fail(base::Error(std::strerror(os->code)).context(context));
    return base::fail(std::move(opened.error()).context(context));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(*opened);
    return base::fail(refusal(path).context(context));
  }
  ::fchmod(*opened, 0600);
  return *opened;
}

// The PID file, opened before the daemon starts: a regular file of the
// user's or a new one (0600), never through a link, and looked at without
// waiting. It is written only once the daemon's PID is known.
class PidFileOut {
 public:
  static base::Result<PidFileOut> open(const std::filesystem::path& path) {
    constexpr const char* kContext = "Failed to write PID file";
    const bool existed = present(path);
    struct stat st {};
    auto opened =
        fs::open_output(AT_FDCWD, path.native(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600, st);
    if (!opened) {
      const auto* os = opened.error().find<base::OsError>();
      if (os != nullptr && (os->code == ELOOP || os->code == ENXIO || os->code == EISDIR)) {
        return base::fail(refusal(path).context(kContext));
      }
      return base::fail(std::move(opened.error()).context(kContext));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(*opened);
      return base::fail(refusal(path).context(kContext));
    }
    return PidFileOut(*opened, !existed, st);
  }
  PidFileOut(PidFileOut&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), created_(other.created_), st_(other.st_) {}
  PidFileOut& operator=(PidFileOut&&) = delete;
  ~PidFileOut() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The whole record in place of what the file held, on disk before the
  // start is reported.
  base::Result<void> write(std::string_view text) {
    if (::ftruncate(fd_, 0) != 0) return std::unexpected(base::last_os_error());
    if (auto wrote = base::write_all(fd_, text); !wrote) return wrote;
    if (::fsync(fd_) != 0) return std::unexpected(base::last_os_error());
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(base::last_os_error());
    return {};
  }

  // A start that failed leaves no PID file it made: removed while its path
  // still names the file opened.
  void discard(const std::filesystem::path& path) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    struct stat now {};
    if (created_ && ::lstat(path.c_str(), &now) == 0 && now.st_dev == st_.st_dev && now.st_ino == st_.st_ino) {
      ::unlink(path.c_str());
    }
  }

 private:
  PidFileOut(int fd, bool created, const struct stat& st) : fd_(fd), created_(created), st_(st) {}
  int fd_;
  bool created_;
  struct stat st_;
};

base::Result<PidFileOut> open_pid_file(const std::filesystem::path& path) { return PidFileOut::open(path); }

// Ends a daemon this process started and waits for it: asked first, then
// killed when it does not end in time.
void end_started_daemon(pid_t child) {
  ::kill(child, SIGTERM);
  for (int i = 0; i < kStopWaits; ++i) {
    if (::waitpid(child, nullptr, WNOHANG) == child) return;
    std::this_thread::sleep_for(kStopWait);
  }
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<DaemonInfo> deserialize_daemon_info(std::string_view json) {
  return base::json::from_json<DaemonInfo>(json);
}

base::Result<std::filesystem::path> daemon_pid_file(const std::optional<std::filesystem::path>& option) {
  if (option) return *option;
  if (auto variable = base::env_text(kDaemonPidFileVariable); variable && !variable->empty()) {
    return std::filesystem::path(*variable);
  }
  auto home = home_directory();
  if (!home) return std::unexpected(std::move(home.error()));
  return *home / ".ssh" / "ostrel-kivo-agent.pid";
}

bool daemon_alive(std::uint32_t pid) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::stringstream split(cmdline);
  for (std::string arg; std::getline(split, arg, '\0');) args.push_back(arg);
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "ssh-agent" && args[i + 1] == "start") return true;
  }
  return false;
}

base::Result<void> start_agent_daemon(const SshAgentDaemonCommand::Start& options) {
  auto pid_file = daemon_pid_file(options.pid_file);
  if (!pid_file) return std::unexpected(std::move(pid_file.error()));
  if (present(*pid_file)) {
    if (auto info = read_daemon_info(*pid_file); info && daemon_alive(info->pid)) {
      return base::fail(fmt::format(
          "Daemon is already running (PID: {}).\nRun 'ssh-agent daemon stop' to stop it first.", info->pid));
    }
  }
  auto path = agent_socket_path(options.socket_path);
  if (!path) return std::unexpected(std::move(path.error()));
  const std::filesystem::path socket_path = *path;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("Failed to determine current executable path");

  std::vector<std::string> args = {exe.native(), "ssh-agent", "start", "--socket-path", socket_path.native()};
  if (options.share_id) args.insert(args.end(), {"--share-id", *options.share_id});
  if (options.vault_name) args.insert(args.end(), {"--vault-name", *options.vault_name});
  args.insert(args.end(), {"--refresh-interval", std::to_string(options.refresh_interval)});
  if (options.create_new_identities)
    args.insert(args.end(), {"--create-new-identities", *options.create_new_identities});

  int log_fd = -1;
  if (options.log_file) {
    auto opened = open_log_file(*options.log_file);
    if (!opened) return std::unexpected(std::move(opened.error()));
    log_fd = *opened;
  }
  const std::filesystem::path pid_dir = pid_file->parent_path();
  if (!pid_dir.empty() && !std::filesystem::exists(pid_dir)) {
    if (::mkdir(pid_dir.c_str(), 0700) != 0) {
      if (log_fd >= 0) ::close(log_fd);
      return base::fail(base::Error(std::strerror(errno)).context("Failed to create PID file directory"));
    }
  }

  // The PID file's place is taken before the daemon starts: a target that
  // could not hold it would leave an agent that no command sees or stops.
  auto pid_out = open_pid_file(*pid_file);
  if (!pid_out) {
    if (log_fd >= 0) ::close(log_fd);
    return std::unexpected(std::move(pid_out.error()));
  }

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    if (log_fd >= 0) ::close(log_fd);
    pid_out->discard(*pid_file);
    return base::fail(base::Error(std::strerror(err)).context("Failed to spawn daemon process"));
  }
  if (child == 0) {
    ::setsid();
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null_fd, STDIN_FILENO);
    const int output = log_fd >= 0 ? log_fd : null_fd;
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  if (log_fd >= 0) ::close(log_fd);

  DaemonInfo info{static_cast<std::uint32_t>(child), socket_path.native(),
                  options.log_file ? std::optional<std::string>(options.log_file->native()) : std::nullopt};
  const std::string json = base::json::to_json(info);
  if (auto written = pid_out->write(json); !written) {
    // No agent outlives a start that failed: the one started is ended, and
    // waited for, before the failure is told.
    end_started_daemon(child);
    pid_out->discard(*pid_file);
    return base::fail(std::move(written.error()).context("Failed to write PID file"));
  }
  // The socket answers once the keys are loaded; wait a little for it, so
  // that the printed variable can be used right away. Only an answer counts:
  // a file already at the path says nothing. The child is ours, so waitpid
  // tells whether it ended; its command line would not do here, as it names
  // the daemon command until the child has called execv.
  int status = 0;
  bool ended = false;
  const auto child_running = [&] {
    if (!ended && ::waitpid(child, &status, WNOHANG) == child) ended = true;
    return !ended;
  };
  for (int i = 0; i < kStartWaits && child_running() && !agent_answers(socket_path); ++i) {
    std::this_thread::sleep_for(kStopWait);
  }
  if (!child_running()) {
    std::error_code ignored;
    std::filesystem::remove(*pid_file, ignored);
    std::string cause;
    if (options.log_file) cause = last_log_line(options.log_file->native());
    if (cause.empty()) {
      cause = WIFEXITED(status) ? fmt::format("the daemon exited with status {}", WEXITSTATUS(status))
                                : fmt::format("the daemon ended by signal {}", WTERMSIG(status));
    }
    return base::fail(base::Error(std::move(cause)).context("Daemon failed to start"));
  }
  std::string text = fmt::format("Daemon started (PID: {})\n", child);
  text += fmt::format("PID file: {}\n", pid_file->native());
  if (options.log_file) text += fmt::format("Log file: {}\n", options.log_file->native());
  text += fmt::format("\nTo use this agent, run:\n  export SSH_AUTH_SOCK={}\n", socket_path.native());
  return base::write_stdout(text);
}

base::Result<void> stop_agent_daemon(const std::optional<std::filesystem::path>& pid_file_option) {
  auto pid_file = daemon_pid_file(pid_file_option);
  if (!pid_file) return std::unexpected(std::move(pid_file.error()));
  if (!present(*pid_file)) {
    return base::fail(fmt::format("Daemon is not running (no PID file at {})", pid_file->native()));
  }
  auto info = read_daemon_info(*pid_file);
  if (!info) return base::fail(std::move(info.error()).context("Failed to read PID file"));
  if (!daemon_alive(info->pid)) return base::fail(fmt::format("Daemon is not running (stale PID: {})", info->pid));
  const auto pid = static_cast<pid_t>(info->pid);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < kStopWaits && daemon_alive(info->pid); ++i) std::this_thread::sleep_for(kStopWait);
  if (daemon_alive(info->pid)) {
    ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(kStopWait);
    if (daemon_alive(info->pid)) return base::fail("Failed to stop daemon process");
  }
  std::error_code ec;
  std::filesystem::remove(*pid_file, ec);
  return base::write_stdout(fmt::format("Daemon stopped (PID: {})\n", info->pid));
}

base::Result<void> show_agent_daemon_status(const std::optional<std::filesystem::path>& pid_file_option) {
  auto pid_file = daemon_pid_file(pid_file_option);
  if (!pid_file) return std::unexpected(std::move(pid_file.error()));
  if (!present(*pid_file)) {
    return base::write_stdout(
        fmt::format("Daemon status: stopped\n  PID file: {} (not present)\n", pid_file->native()));
  }
  auto info = read_daemon_info(*pid_file);
  if (!info) return base::fail(std::move(info.error()).context("Failed to read PID file"));
  const bool running = daemon_alive(info->pid);
  std::string status = "running";
  if (!running) status = std::filesystem::exists(info->socket_path) ? "stopped (stale socket)" : "stopped";
  std::string text = fmt::format("Daemon status: {}\n", status);
  text += fmt::format("  PID: {}\n", info->pid);
  text += fmt::format("  Socket: {}\n", info->socket_path);
  text += fmt::format("  PID file: {}\n", pid_file->native());
  text += fmt::format("  Log file: {}\n", info->log_file.value_or("none"));
  if (info->log_file) {
    std::string tail = tail_lines(*info->log_file, kStatusLogLines);
    if (!tail.empty()) text += "  Recent log:\n" + tail;
  }
  return base::write_stdout(text);
}

}  // namespace kivo::cli::ssh_agent
