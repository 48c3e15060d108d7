#include "auth/terminal_event_handler.h"

#include <unistd.h>

#include "base/log.h"
#include "base/process.h"

namespace kivo::cli {

namespace {
constexpr const char* kLog = "kivo_cli::auth::terminal_event_handler";
void out(std::string_view text) { base::write_all(STDOUT_FILENO, text); }
}  // namespace

boost::asio::awaitable<void> TerminalEventHandler::on_web_login_url(std::string url) {
  out("\nPlease open the following URL in your browser to complete authentication:\n" + url +
      "\n\nWaiting for authentication to complete...\n");
  co_return;
}

boost::asio::awaitable<void> TerminalEventHandler::on_poll_attempt(std::uint32_t attempt, std::uint32_t max_attempts) {
  LOG_INFO(kLog, "Polling attempt {}/{}", attempt, max_attempts);
  co_return;
}

boost::asio::awaitable<void> TerminalEventHandler::on_web_login_succeeded() {
  out("Web authentication succeeded. Pulling your data, this may take a moment...\n");
  co_return;
}

boost::asio::awaitable<void> TerminalEventHandler::on_info(std::string text) {
  out(text + "\n");
  co_return;
}

boost::asio::awaitable<void> TerminalEventHandler::on_extra_password_required() {
  LOG_INFO(kLog, "Account needs Kivo extra password");
  co_return;
}

boost::asio::awaitable<void> TerminalEventHandler::on_login_succeeded(std::string text) {
  out(text + "\n");
  co_return;
}

boost::asio::awaitable<void> TerminalEventHandler::on_message(std::string text) {
  out(text + "\n");
  co_return;
}

boost::asio::awaitable<void> TerminalEventHandler::on_error(std::string text) {
  base::write_all(STDERR_FILENO, text + "\nMake sure the password you entered is the right one.\n");
  co_return;
}

}  // namespace kivo::cli
