// The auth layer: which identity each request carries, token renewal and
// unauthenticated sessions.
//
// `auth_send` reads the session's `Auth`, creates an unauthenticated session
// when there is none (unless the request says not to), adds "x-qz-uid" and
// the bearer credential and sends. On a 401 answer, or when only a refresh
// token is known, it locks the session in the store, checks whether another
// task or process has renewed it meanwhile, renews it itself otherwise
// (POST auth/v4/refresh, 15 seconds at most) and sends once more. A session
// the service no longer knows is removed from the store and reported as
// "non-existent session".
//
// Renewal answers: for a user's session 400, 401 and 422 mean the session is
// gone and any other refused status "refresh failed"; for an unauthenticated
// session 400, 401, 421 and 422 lead to a new unauthenticated session
// (POST auth/v4/sessions), which replaces it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "tavik/common/auth.h"
#include "tavik/common/request_loop.h"
#include "tavik/common/session_store.h"
#include "tavik/error.h"
#include "tavik/response.h"

namespace tavik {

// Each auth request has this long in total, retries included.
inline constexpr Duration kAuthRequestTimeLimit = std::chrono::seconds(15);

// What the auth layer sends with: the request loop and the settings of the
// auth requests.
struct AuthContext {
  std::shared_ptr<RequestLoop> loop;
  // "RedirectURI" of the refresh body: the address the service's operator
  // registered for this client.
  std::string redirect_uri;
};

// The build's redirect address.
std::string_view default_redirect_uri();

// A deadline that the caller set; the auth layer checks it after every wait
// and gives up once it has passed.
class CallerTimer {
 public:
  static CallerTimer never() { return CallerTimer(Deadline::max()); }
  explicit CallerTimer(Deadline deadline) : deadline_(deadline) {}
  bool fired() const { return std::chrono::steady_clock::now() >= deadline_; }
  Deadline deadline() const { return deadline_; }

 private:
  Deadline deadline_;
};

// The failure of an auth request: an answer whose status the status check
// refused (an error tagged `StatusErr`), or a transport failure.
struct AuthRequestError {
  std::variant<base::Error, TransportError> value;

  const StatusErr* status() const;
  // The failure as an error value, for log events and payloads.
  base::Error to_error() const;
};

// The common time-out error of a session's send: kind Send, "timed out".
base::Error send_timeout_error();

// Sends one auth request within the request's own time limit, retries
// included; when it runs out the result is `TcpSend(Timeout)`.
boost::asio::awaitable<SendOutcome> send_auth_request(HttpReq req, std::shared_ptr<const AuthContext> ctx);

// POST auth/v4/refresh for the session `uid`; gives the new `Access` tokens.
// An answer for another session UID is not accepted (an `Irrecoverable`
// failure of kind Res).
boost::asio::awaitable<std::expected<Tokens, AuthRequestError>> send_refresh_request(
    std::string uid, TokenText refresh_token, std::shared_ptr<const AuthContext> ctx);

// The refresh request as it is sent (exposed for tests).
HttpReq build_refresh_request(std::string_view uid, std::string_view refresh_token, std::string_view redirect_uri);

// POST auth/v4/sessions; gives a new `Auth::Anonymous`.
boost::asio::awaitable<std::expected<Auth, AuthRequestError>> create_unauth_session(
    std::shared_ptr<const AuthContext> ctx);

// Renews `current` and stores the result through `guard` (held by the
// caller). `None` and `External` send nothing and give `Auth::None`.
boost::asio::awaitable<std::expected<Auth, AuthLayerError>> refresh_auth(Auth current, SessionGuard& guard,
                                                                         SessionStore& store,
                                                                         std::shared_ptr<const AuthContext> ctx);

// Forces one renewal of the session under its lock.
boost::asio::awaitable<base::Result<void>> refresh_session(std::shared_ptr<SessionStore> store, SessionKey key,
                                                           std::shared_ptr<const AuthContext> ctx,
                                                           CallerTimer timer = CallerTimer::never());

// A deep copy of a request.
HttpReq clone_request(const HttpReq& req);

// The auth layer's send for one session. `deadline` is the start of the
// request plus its time limit: every send gets it as its budget, and once
// `timer` has fired the call stops with `send_timeout_error()`.
boost::asio::awaitable<SendOutcome> auth_send(std::shared_ptr<SessionStore> store, SessionKey key, HttpReq req,
                                              Deadline deadline, CallerTimer timer,
                                              std::shared_ptr<const AuthContext> ctx);

}  // namespace tavik
