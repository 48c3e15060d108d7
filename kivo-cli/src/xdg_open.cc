#include "xdg_open.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "base/os_error.h"

extern char** environ;

namespace kivo::cli {

namespace {

// The program's secrets that the environment may carry; the desktop's
// opener and the browser it starts have no use for them.
constexpr std::string_view kSecretVariables[] = {
    "OSTREL_KIVO_ENCRYPTION_KEY",    "OSTREL_KIVO_PERSONAL_ACCESS_TOKEN", "OSTREL_KIVO_EXTRA_PASSWORD",
    "OSTREL_KIVO_EXTRA_PASSWORD_FILE", "OSTREL_KIVO_SSH_KEY_PASSWORD",    "OSTREL_KIVO_SSH_KEY_PASSWORD_FILE",
};

bool is_secret_entry(std::string_view entry) {
  std::string_view name = entry.substr(0, entry.find('='));
  for (std::string_view secret : kSecretVariables) {
    if (name == secret) return true;
  }
  return false;
}

// The process environment without the secret variables. The entries point
// into the environment itself, so nothing is copied.
std::vector<char*> environment_without_secrets() {
  std::vector<char*> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_secret_entry(*entry)) out.push_back(*entry);
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<void> run_xdg_open(const char* argument) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // posix_spawnp reads the vector and never writes through it.
  char program[] = "xdg-open";
  char* argv[] = {program, const_cast<char*>(argument), nullptr};
  std::vector<char*> env = environment_without_secrets();
  // The program ignores SIGXFSZ; the browser starts with its default action.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(base::os_error(rc).context("Failed to start xdg-open"));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(base::last_os_error().context("Failed to wait for xdg-open"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::fail(fmt::format("xdg-open ended with status {}",
                                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
}

}  // namespace kivo::cli
