// The agent as a background daemon: `ssh-agent daemon start|stop|status`.
//
// The daemon is this program run again as `ssh-agent start` with the same
// options, detached (fork, setsid, exec of /proc/self/exe with an argument
// vector, never a shell), standard input /dev/null, its output in the log
// file (0600) or /dev/null, and no other descriptor of its caller's. The
// forked daemon execs only once the start has written its record and tells
// it to go on; a start that ends without doing so ends the daemon with it.
// The PID file (0600, in a 0700 directory) holds the `DaemonInfo` record as
// JSON:
//
//   {"pid":1234,"socket_path":"/home/u/.ssh/ostrel-kivo-agent","log_file":null}
//
// A process counts as the daemon only when it is alive and its command line
// is this program's `ssh-agent start`. A start narrows the PID file to 0600
// and holds an exclusive lock (flock) on it while it runs, so a PID file
// whose lock is held is a start under way, and an empty one is stale once
// its lock is free. As anyone who could once open the file may hold its lock,
// a whole record whose process is the user's and answers on the record's
// socket as itself (its peer credentials) is the daemon running all the
// same.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "cli/records/ssh_agent.h"

namespace kivo::cli::ssh_agent {

inline constexpr const char* kDaemonPidFileVariable = "OSTREL_KIVO_SSH_DAEMON_PIDFILE";

struct DaemonInfo {
  std::uint32_t pid = 0;
  std::string socket_path;
  std::optional<std::string> log_file;

  static auto json_record() {
    using namespace base::json;
    return record<DaemonInfo>("DaemonInfo", field("pid", &DaemonInfo::pid),
                              field("socket_path", &DaemonInfo::socket_path), field("log_file", &DaemonInfo::log_file));
  }
};

base::Result<DaemonInfo> deserialize_daemon_info(std::string_view json);

// The PID file: the option, else OSTREL_KIVO_SSH_DAEMON_PIDFILE, else
// ~/.ssh/ostrel-kivo-agent.pid.
base::Result<std::filesystem::path> daemon_pid_file(const std::optional<std::filesystem::path>& option);

// Whether `pid` is a live `ssh-agent start` of this program.
bool daemon_alive(std::uint32_t pid);

// These print their reports on standard output.
base::Result<void> start_agent_daemon(const SshAgentDaemonCommand::Start& options);
base::Result<void> stop_agent_daemon(const std::optional<std::filesystem::path>& pid_file);
base::Result<void> show_agent_daemon_status(const std::optional<std::filesystem::path>& pid_file);

}  // namespace kivo::cli::ssh_agent
