// The progress of a login, shown on the terminal.
#pragma once

#include "kivo/auth_interfaces.h"

namespace kivo::cli {

class TerminalEventHandler final : public AuthEventHandler {
 public:
  boost::asio::awaitable<void> on_web_login_url(std::string url) override;
  boost::asio::awaitable<void> on_poll_attempt(std::uint32_t attempt, std::uint32_t max_attempts) override;
  boost::asio::awaitable<void> on_web_login_succeeded() override;
  boost::asio::awaitable<void> on_info(std::string text) override;
  boost::asio::awaitable<void> on_extra_password_required() override;
  boost::asio::awaitable<void> on_login_succeeded(std::string text) override;
  boost::asio::awaitable<void> on_message(std::string text) override;
  boost::asio::awaitable<void> on_error(std::string text) override;
};

}  // namespace kivo::cli
