#include "auth/cli_credential_provider.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <iterator>

#include "base/blocking.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/text.h"

namespace kivo::cli {

namespace {

// The terminal whose echo a prompt has turned off, and its settings from
// before, for the signal handler below. One prompt is shown at a time.
std::atomic<int> g_quiet_fd{-1};
termios g_quiet_saved{};

// The signals that end the program from the keyboard or from outside while
// it waits at a prompt.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the terminal back, then lets the signal take its default action, so
// the program still ends as killed by it. Only async-signal-safe calls.
void restore_terminal_and_reraise(int signal) {
  restore_prompt_terminal();
  end_by_default_action(signal);
}

// Turns echo off on a terminal and restores it when it goes out of scope or
// when one of the ending signals arrives meanwhile. A signal the process
// ignores or handles itself is left as it is.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    g_quiet_saved = saved_;
    g_quiet_fd.store(fd);
    struct sigaction handler {};
    handler.sa_handler = restore_terminal_and_reraise;
    ::sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction old {};
      if (::sigaction(kEndingSignals[i], nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
          (old.sa_flags & SA_SIGINFO) != 0) {
        continue;
      }
      installed_[i] = ::sigaction(kEndingSignals[i], &handler, nullptr) == 0;
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &default_action, nullptr);
    }
    g_quiet_fd.store(-1);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  bool installed_[std::size(kEndingSignals)] = {};
};

}  // namespace

void restore_prompt_terminal() {
  int fd = g_quiet_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_quiet_saved);
}

void end_by_default_action(int signal) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
}

base::Result<base::SecretString> read_password_file(const std::string& path, base::FileReadContext context) {
  auto text = base::read_secret_file(path, context);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!base::is_valid_utf8(text->view())) {
    return std::unexpected(base::Error("stream did not contain valid UTF-8").context(std::string(context.read)));
  }
  return base::SecretString(base::trim_white_space(text->view()));
}

base::Result<base::SecretString> prompt_password_on(int in_fd, int out_fd, std::string_view prompt) {
  // A prompt that does not show changes nothing about the answer read.
  (void)base::write_all(out_fd, prompt);
  EchoOff quiet(in_fd);
  base::SecretString line;
  for (;;) {
    char c;
    ssize_t n = ::read(in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::last_os_error().context("Error prompting for password"));
    if (n == 0) {
      if (line.empty()) {
        return std::unexpected(base::Error("unexpected end of file").context("Error prompting for password"));
      }
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  return line;
}

base::Result<base::SecretString> prompt_password(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::last_os_error().context("Error prompting for password"));
  auto answer = prompt_password_on(fd, fd, prompt);
  ::close(fd);
  return answer;
}

base::Result<base::SecretString> archive_password(const std::optional<std::string>& variable) {
  if (variable) {
    auto value = base::env_text(variable->c_str());
    if (!value || value->empty()) {
      return base::fail(fmt::format("Environment variable {} must be set and non-empty", *variable));
    }
    return base::SecretString::take(std::move(*value));
  }
  auto first = prompt_password("Enter archive password: ");
  if (!first) return first;
  if (first->empty()) return base::fail("Password cannot be empty");
  auto second = prompt_password("Confirm archive password: ");
  if (!second) return second;
  if (!(*first == *second)) return base::fail("Passwords do not match");
  return first;
}

boost::asio::awaitable<base::Result<base::SecretString>> CliCredentialProvider::get_extra_password() {
  if (auto value = base::env_text("OSTREL_KIVO_EXTRA_PASSWORD")) co_return base::SecretString::take(std::move(*value));
  if (auto path = base::env_text("OSTREL_KIVO_EXTRA_PASSWORD_FILE")) {
    auto task = base::run_blocking([p = *path] {
      return read_password_file(p, {"Error opening file", "Error reading file"});
    });
    co_return co_await std::move(task);
  }
  auto task = base::run_blocking([] { return prompt_password("Enter Kivo extra password: "); });
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<base::SecretString>> CliCredentialProvider::get_personal_access_token() {
  if (auto value = base::env_text("OSTREL_KIVO_PERSONAL_ACCESS_TOKEN")) {
    co_return base::SecretString::take(std::move(*value));
  }
  co_return base::fail(
      "Personal access token token not found. Set OSTREL_KIVO_PERSONAL_ACCESS_TOKEN environment variable");
}

}  // namespace kivo::cli
