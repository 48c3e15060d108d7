// How the login flow talks to the person at the terminal: progress events
// out, secrets in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/secret.h"

namespace kivo {

class AuthEventHandler {
 public:
  virtual ~AuthEventHandler() = default;
  virtual boost::asio::awaitable<void> on_web_login_url(std::string url) = 0;
  virtual boost::asio::awaitable<void> on_poll_attempt(std::uint32_t attempt, std::uint32_t max_attempts) = 0;
  virtual boost::asio::awaitable<void> on_web_login_succeeded() = 0;
  virtual boost::asio::awaitable<void> on_info(std::string text) = 0;
  virtual boost::asio::awaitable<void> on_extra_password_required() = 0;
  virtual boost::asio::awaitable<void> on_login_succeeded(std::string text) = 0;
  virtual boost::asio::awaitable<void> on_message(std::string text) = 0;
  virtual boost::asio::awaitable<void> on_error(std::string text) = 0;
};

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual boost::asio::awaitable<base::Result<base::SecretString>> extra_password() = 0;
  virtual boost::asio::awaitable<base::Result<base::SecretString>> personal_access_token() = 0;
};

}  // namespace kivo
