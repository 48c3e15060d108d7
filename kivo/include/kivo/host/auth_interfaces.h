// How the login flow talks to the person at the terminal: progress events
// out, secrets in.
//
// Every operation may fail; the login flow hands such a failure back to its
// caller unchanged. The web-login URL carries the one-time fork key in its
// fragment, so it travels as a secret text.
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
  // The address the user opens to approve the login.
  virtual boost::asio::awaitable<base::Result<void>> on_web_login_url(base::SecretString url) = 0;
  virtual boost::asio::awaitable<base::Result<void>> on_poll_attempt(std::uint32_t attempt,
                                                                     std::uint32_t max_attempts) = 0;
  virtual boost::asio::awaitable<base::Result<void>> on_web_login_success() = 0;
  virtual boost::asio::awaitable<base::Result<void>> on_info(std::string message) = 0;
  virtual boost::asio::awaitable<base::Result<void>> on_extra_password_required() = 0;
  virtual boost::asio::awaitable<base::Result<void>> on_login_performed(std::string message) = 0;
  virtual boost::asio::awaitable<base::Result<void>> on_warning(std::string message) = 0;
  virtual boost::asio::awaitable<base::Result<void>> on_error(std::string message) = 0;
};

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual boost::asio::awaitable<base::Result<base::SecretString>> get_extra_password() = 0;
  virtual boost::asio::awaitable<base::Result<base::SecretString>> get_personal_access_token() = 0;
};

}  // namespace kivo
