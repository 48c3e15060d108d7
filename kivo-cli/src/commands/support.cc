#include "commands/support.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/blocking.h"
#include "base/os_error.h"
#include "base/process.h"
#include "kivo_cli_config.h"

extern char** environ;

namespace kivo::cli {

namespace {

base::Result<void> spawn_and_wait(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(base::os_error(rc).context("Failed to start xdg-open"));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(base::last_os_error().context("Failed to wait for xdg-open"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return base::fail(fmt::format("xdg-open ended with status {}",
                                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
}

}  // namespace

std::string support_page_url() { return KIVO_CLI_SUPPORT_URL; }

boost::asio::awaitable<base::Result<void>> open_in_browser(std::string url) {
  auto task = base::run_blocking([url] { return spawn_and_wait(url); });
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> run_support_command(BrowserOpener open) {
  std::string url = support_page_url();
  auto opening = open ? open(url) : open_in_browser(url);
  auto opened = co_await std::move(opening);
  if (opened) {
    base::write_all(STDOUT_FILENO, fmt::format("Opening {} in your browser...\n", url));
  } else {
    base::write_all(STDOUT_FILENO,
                    fmt::format("Could not open the browser automatically. Please go to {} to contact us.\n", url));
  }
  co_return base::Result<void>{};
}

}  // namespace kivo::cli
