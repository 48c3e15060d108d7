// The progress of a login, shown on the terminal.
#pragma once

#include <functional>

#include "kivo/host/auth_interfaces.h"

namespace kivo::cli {

// Hands the web-login address to the desktop's browser; an error when it
// could not.
using LoginUrlOpener = std::function<base::Result<void>(const base::SecretString& url)>;

// Runs `xdg-open URL` (found on PATH, no shell, standard streams on
// /dev/null) and waits for it: success when it exits with status 0.
base::Result<void> open_login_url_with_xdg_open(const base::SecretString& url);

// Whether a graphical session is there to open a browser in: DISPLAY or
// WAYLAND_DISPLAY set to a non-empty text.
bool desktop_present();

class TerminalEventHandler final : public AuthEventHandler {
 public:
  // `opener` replaces xdg-open (for tests).
  explicit TerminalEventHandler(LoginUrlOpener opener = {}) : opener_(std::move(opener)) {}

  // Prints the address and, on a desktop, also opens it in the browser; a
  // browser that does not start is only logged (the address is on screen).
  boost::asio::awaitable<base::Result<void>> on_web_login_url(base::SecretString url) override;
  boost::asio::awaitable<base::Result<void>> on_poll_attempt(std::uint32_t attempt,
                                                             std::uint32_t max_attempts) override;
  boost::asio::awaitable<base::Result<void>> on_web_login_success() override;
  boost::asio::awaitable<base::Result<void>> on_info(std::string message) override;
  boost::asio::awaitable<base::Result<void>> on_extra_password_required() override;
  boost::asio::awaitable<base::Result<void>> on_login_performed(std::string message) override;
  boost::asio::awaitable<base::Result<void>> on_warning(std::string message) override;
  boost::asio::awaitable<base::Result<void>> on_error(std::string message) override;

 private:
  LoginUrlOpener opener_;
};

}  // namespace kivo::cli
