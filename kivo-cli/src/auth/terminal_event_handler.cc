/*
 * Writes the steps of a login to the terminal or the log and hands the web-login address to the
 * desktop's browser. Each handler is a coroutine that keeps nothing between calls, so none relies
 * on another having run first; the one thing they could share is the opener given at construction.
 * Handlers that print to stdout answer with the result of that write, while poll attempts and the
 * extra password notice go to the log alone.
 */
#include "auth/terminal_event_handler.h"

#include <unistd.h>

#include "base/blocking.h"
#include "base/log.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "base/try_void.h"
#include "xdg_open.h"

namespace kivo::cli {

namespace {
constexpr const char* kLog = "kivo_cli::auth::terminal_event_handler";
}  // namespace

base::Result<void> open_login_url_with_xdg_open(const base::SecretString& url) {
  // The argument points into the secret buffer itself, so no plain copy of
  // the address is left behind.
  return run_xdg_open(url.c_str());
}

// A variable set to empty text counts as absent: with DISPLAY empty and WAYLAND_DISPLAY set to
// "wayland-0" the second name still answers true.
bool desktop_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto value = base::env_text(name);
    if (value && !value->empty()) return true;
  }
  return false;
}

boost::asio::awaitable<base::Result<void>> TerminalEventHandler::on_web_login_url(base::SecretString url) {
  // The message contains the whole address, so it is put together in a SecretString and not in a
  // plain std::string.
  base::SecretString text("\nPlease open the following URL in your browser to complete authentication:\n");
  text.append(url.view());
  text.append("\n\nWaiting for authentication to complete...\n");
  // Printing comes before the desktop check, so a session with no display still gets the address.
  KIVO_CO_TRY_VOID(base::write_stdout(text.view()));
  if (!desktop_present()) co_return base::Result<void>{};
  // An empty opener_ stands for xdg-open; the choice is made here at each call and not in the
  // constructor.
  LoginUrlOpener opener = opener_ ? opener_ : LoginUrlOpener(open_login_url_with_xdg_open);
  // The default opener waits for a child process, so it goes through run_blocking. The lambda owns
  // its opener and its own clone of the address, and so refers to nothing in this coroutine.
  auto task = base::run_blocking([opener, u = url.clone()] { return opener(u); });
  auto opened = co_await std::move(task);
  if (!opened) LOG_DEBUG(kLog, "Could not open the browser: {}", opened.error().message());
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> TerminalEventHandler::on_poll_attempt(std::uint32_t attempt,
                                                                                 std::uint32_t max_attempts) {
  LOG_INFO(kLog, "Polling attempt {}/{}", attempt, max_attempts);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> TerminalEventHandler::on_web_login_success() {
  co_return base::write_stdout("Web authentication succeeded. Pulling your data, this may take a moment...\n");
}

boost::asio::awaitable<base::Result<void>> TerminalEventHandler::on_info(std::string message) {
  co_return base::write_stdout(message + "\n");
}

boost::asio::awaitable<base::Result<void>> TerminalEventHandler::on_extra_password_required() {
  LOG_INFO(kLog, "Account needs Kivo extra password");
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> TerminalEventHandler::on_login_performed(std::string message) {
  co_return base::write_stdout(base::format_shown("{}\n", message));
}

boost::asio::awaitable<base::Result<void>> TerminalEventHandler::on_warning(std::string message) {
  co_return base::write_stdout(message + "\n");
}

boost::asio::awaitable<base::Result<void>> TerminalEventHandler::on_error(std::string message) {
  // The outcome of this write is not looked at: the handler answers success either way, unlike
  // those that print to stdout.
  base::write_stderr(message + "\nMake sure the password you entered is the right one.\n");
  co_return base::Result<void>{};
}

}  // namespace kivo::cli
