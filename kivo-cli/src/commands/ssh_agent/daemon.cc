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
#include <vector>

#include "base/file.h"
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

base::Result<DaemonInfo> read_daemon_info(const std::filesystem::path& path) {
  auto text = base::read_whole_file(path.native());
  if (!text) return base::fail(std::move(text.error()).context(fmt::format("Failed to read {}", path.native())));
  auto info = deserialize_daemon_info(base::as_text(*text));
  if (!info) return base::fail(std::move(info.error()).context(fmt::format("Failed to read {}", path.native())));
  return info;
}

// The last `n` lines of a file, or nothing.
std::string tail_lines(const std::string& path, std::size_t n) {
  std::ifstream in(path);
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
  std::ifstream in(path);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    std::string_view trimmed = base::trim_ascii_white_space(line);
    if (!trimmed.empty()) last = std::string(trimmed);
  }
  return last;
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
  if (std::filesystem::exists(*pid_file)) {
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
    const auto refused = [&] {
      return base::fail(base::Error("the file belongs to another user or is not a regular file")
                            .context(fmt::format("Failed to open log file: {}", options.log_file->native())));
    };
    // Opened without blocking: a FIFO at the path must not hold the start
    // until someone reads it. No reader (ENXIO) means no regular file.
    log_fd = ::open(options.log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    0600);
    if (log_fd < 0 && errno == ENXIO) return refused();
    if (log_fd < 0) {
      return base::fail(base::Error(std::strerror(errno))
                            .context(fmt::format("Failed to open log file: {}", options.log_file->native())));
    }
    // A file another user made (in a shared directory) would receive the
    // agent's log: only the user's own is written to.
    struct stat st {};
    if (::fstat(log_fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
      ::close(log_fd);
      return refused();
    }
    ::fcntl(log_fd, F_SETFL, O_APPEND);  // blocking again, as the agent's output
    ::fchmod(log_fd, 0600);
  }
  const std::filesystem::path pid_dir = pid_file->parent_path();
  if (!pid_dir.empty() && !std::filesystem::exists(pid_dir)) {
    if (::mkdir(pid_dir.c_str(), 0700) != 0) {
      if (log_fd >= 0) ::close(log_fd);
      return base::fail(base::Error(std::strerror(errno)).context("Failed to create PID file directory"));
    }
  }

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    if (log_fd >= 0) ::close(log_fd);
    return base::fail(base::Error(std::strerror(errno)).context("Failed to spawn daemon process"));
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
  if (auto written = fs::replace_file_atomically(pid_file->native(), base::as_bytes(json), 0600); !written) {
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
  if (!std::filesystem::exists(*pid_file)) {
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
  if (!std::filesystem::exists(*pid_file)) {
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
