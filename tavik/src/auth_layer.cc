#include "tavik/common/auth_layer.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "tavik/response.h"
#include "tavik_config.h"
#include "timer_race.h"

namespace tavik {

namespace {

constexpr std::string_view kTarget = "tavik::common::auth";

constexpr std::string_view kRefresh400 =
    "non-existent auth session. Received a 400 from the backend. This indicates a problem with the refresh logic. It "
    "could be that the same token was refreshed twice. Please check!";

Deadline deadline_after(Deadline start, Duration limit) {
  if (limit >= Deadline::max() - start) return Deadline::max();
  return start + std::chrono::duration_cast<Deadline::duration>(limit);
}

Duration left_until(Deadline deadline) {
  auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(deadline - now);
}

boost::asio::awaitable<SendOutcome> loop_send(std::shared_ptr<RequestLoop> loop, HttpReq req, Deadline deadline) {
  auto out = co_await loop->send(std::move(req), deadline);
  if (!out) co_return std::unexpected(as_transport_error(std::move(out.error())));
  co_return std::move(*out);
}

boost::asio::awaitable<SendOutcome> send_through(const std::shared_ptr<const AuthContext>& ctx, HttpReq req,
                                                 Deadline deadline) {
  return loop_send(ctx->loop, std::move(req), deadline);
}

HttpReq auth_request(Method method, LiteralPath path) {
  HttpReq req = new_request(method, path);
  req.set_time_constraint(kAuthRequestTimeLimit);
  req.service_type = kServiceTypeAuth;
  req.no_unauth_session = false;
  return req;
}

std::string_view body_text(const HttpRes& res) {
  return {reinterpret_cast<const char*>(res.body.data()), res.body.size()};
}

AuthLayerError layer_error(AuthError e) { return AuthLayerError{std::move(e)}; }

// A store failure while the auth layer held the record.
AuthLayerError store_failure(base::Error error) {
  if (error.is<SessionRecordGone>()) return layer_error(AuthError{AuthError::Kind::Refresh, std::nullopt});
  return AuthLayerError{AuthLayerError::StoreState{std::move(error)}};
}

SendOutcome timed_out() { return std::unexpected(TransportError::irrecoverable(send_timeout_error())); }

SendOutcome failed(AuthLayerError error) {
  return std::unexpected(TransportError::irrecoverable(into_api_error(std::move(error))));
}

bool is_session_gone(const AuthLayerError& e) {
  const AuthError* a = std::get_if<AuthError>(&e.value);
  return a != nullptr && a->kind == AuthError::Kind::Session;
}

HttpReq with_bearer(HttpReq req, const TokenText& token) {
  return add_request_header(std::move(req), header::BearerToken{std::string(token.view())});
}

}  // namespace

TransportError as_transport_error(base::Error error) {
  if (const TransportError* t = error.payload<TransportError>()) return *t;
  return TransportError::irrecoverable(std::move(error));
}

std::string_view default_redirect_uri() { return config::kRedirectUri; }

const StatusErr* AuthRequestError::status() const {
  if (const base::Error* e = std::get_if<base::Error>(&value)) return e->payload<StatusErr>();
  return nullptr;
}

base::Error AuthRequestError::to_error() const {
  if (const base::Error* e = std::get_if<base::Error>(&value)) return *e;
  return std::get<TransportError>(value).to_error();
}

base::Error send_timeout_error() {
  return api_error(ErrorKind::Send, base::Error::of(SocketErrorKind(SocketErrorKind::Kind::Timeout), "timed out"));
}

HttpReq clone_request(const HttpReq& req) { return req; }

boost::asio::awaitable<SendOutcome> send_auth_request(HttpReq req, std::shared_ptr<const AuthContext> ctx) {
  Deadline deadline = deadline_after(std::chrono::steady_clock::now(), req.time_constraint);
  Duration left = left_until(deadline);
  auto outcome = co_await detail::race_with_timer(send_through(ctx, std::move(req), deadline), left);
  if (!outcome) co_return std::unexpected(TransportError::tcp_send(SocketErrorKind::Kind::Timeout));
  co_return std::move(*outcome);
}

HttpReq build_refresh_request(std::string_view uid, std::string_view refresh_token, std::string_view redirect_uri) {
  HttpReq req = auth_request(Method::Post, "/auth/v4/refresh");
  req = add_request_header(std::move(req), header::SessionUid{std::string(uid)});
  base::json::Writer w;
  w.begin_object();
  w.key("RefreshToken");
  w.string(refresh_token);
  w.key("ResponseType");
  w.string("token");
  w.key("GrantType");
  w.string("refresh_token");
  w.key("RedirectURI");
  w.string(redirect_uri);
  w.end_object();
  base::SecretString body = w.take_secret();
  return set_json_body(std::move(req), body.view());
}

boost::asio::awaitable<std::expected<Tokens, AuthRequestError>> send_refresh_request(
    std::string uid, TokenText refresh_token, std::shared_ptr<const AuthContext> ctx) {
  HttpReq req = build_refresh_request(uid, refresh_token.view(), ctx->redirect_uri);
  auto sent = co_await send_auth_request(std::move(req), ctx);
  if (!sent) co_return std::unexpected(AuthRequestError{std::move(sent.error())});
  auto checked = check_response_status(std::move(*sent));
  if (!checked) {
    LOG_INFO(kTarget, "unexpected error during auth refresh err={}", checked.error().payload<StatusErr>()->log_text());
    co_return std::unexpected(AuthRequestError{std::move(checked.error())});
  }
  LOG_TRACE(kTarget, "auth refresh successful");
  auto creds = parse_refresh_credentials(body_text(*checked));
  if (!creds) {
    co_return std::unexpected(
        AuthRequestError{TransportError::irrecoverable(api_error(ErrorKind::Res, std::move(creds.error())))});
  }
  if (creds->uid != uid) {
    co_return std::unexpected(AuthRequestError{
        TransportError::irrecoverable(api_error(ErrorKind::Res, "the refresh answer names another session"))});
  }
  co_return creds->tokens();
}

boost::asio::awaitable<std::expected<Auth, AuthRequestError>> create_unauth_session(
    std::shared_ptr<const AuthContext> ctx) {
  auto sent = co_await send_auth_request(auth_request(Method::Post, "/auth/v4/sessions"), ctx);
  if (!sent) co_return std::unexpected(AuthRequestError{std::move(sent.error())});
  auto checked = check_response_status(std::move(*sent));
  if (!checked) {
    LOG_ERROR(kTarget, "unexpected error during unauth session request err={}",
              checked.error().payload<StatusErr>()->log_text());
    co_return std::unexpected(AuthRequestError{std::move(checked.error())});
  }
  LOG_TRACE(kTarget, "unauth session created successfully");
  auto creds = parse_session_credentials(body_text(*checked));
  if (!creds) {
    co_return std::unexpected(
        AuthRequestError{TransportError::irrecoverable(api_error(ErrorKind::Res, std::move(creds.error())))});
  }
  LOG_TRACE(kTarget, "building new auth object");
  co_return Auth::anonymous(creds->uid, creds->tokens());
}

namespace {

boost::asio::awaitable<std::expected<Auth, AuthLayerError>> refresh_internal(Auth::Internal current,
                                                                             SessionGuard& guard, SessionStore& store,
                                                                             std::shared_ptr<const AuthContext> ctx) {
  LOG_INFO(kTarget, "attempting auth refresh uid={}", current.uid);
  auto tokens = co_await send_refresh_request(current.uid, current.tok.ref_tok(), ctx);
  if (!tokens) {
    AuthRequestError& e = tokens.error();
    if (const StatusErr* st = e.status()) {
      base::Error cause = e.to_error();
      if (st->status == 400) {
        LOG_ERROR(kTarget, "{}", kRefresh400);
        co_return std::unexpected(layer_error(AuthError{AuthError::Kind::Session, std::move(cause)}));
      }
      if (st->status == 401 || st->status == 422) {
        LOG_INFO(kTarget, "non-existent auth session");
        co_return std::unexpected(layer_error(AuthError{AuthError::Kind::Session, std::move(cause)}));
      }
      LOG_INFO(kTarget, "unexpected error during auth refresh err={}", st->log_text());
      co_return std::unexpected(layer_error(AuthError{AuthError::Kind::Refresh, std::move(cause)}));
    }
    TransportError& t = std::get<TransportError>(e.value);
    LOG_INFO(kTarget, "failed to send refresh request err={}", t.text());
    co_return std::unexpected(AuthLayerError{std::move(t)});
  }
  LOG_INFO(kTarget, "building new auth object uid={}", current.uid);
  Auth next = Auth::internal(current.user_id, current.uid, std::move(*tokens));
  LOG_INFO(kTarget, "storing new auth tokens");
  Auth stored = next;
  auto written = co_await store.write(guard, std::move(stored));
  if (!written) co_return std::unexpected(store_failure(std::move(written.error())));
  co_return next;
}

boost::asio::awaitable<std::expected<Auth, AuthLayerError>> refresh_anonymous(Auth::Anonymous current,
                                                                              SessionGuard& guard, SessionStore& store,
                                                                              std::shared_ptr<const AuthContext> ctx) {
  LOG_INFO(kTarget, "attempting unauth session refresh uid={}", current.uid);
  auto tokens = co_await send_refresh_request(current.uid, current.tok.ref_tok(), ctx);
  Auth next;
  if (tokens) {
    LOG_INFO(kTarget, "building new unauth session object uid={}", current.uid);
    next = Auth::anonymous(current.uid, std::move(*tokens));
  } else {
    AuthRequestError& e = tokens.error();
    const StatusErr* st = e.status();
    if (st != nullptr && (st->status == 400 || st->status == 401 || st->status == 421 || st->status == 422)) {
      LOG_INFO(kTarget, "refresh failed - creating a new unauth session object uid={}", current.uid);
      auto created = co_await create_unauth_session(ctx);
      if (!created) {
        AuthRequestError& ce = created.error();
        if (ce.status() != nullptr) {
          base::Error cause = ce.to_error();
          LOG_ERROR(kTarget, "unexpected error during unauth session create err={}", ce.status()->log_text());
          co_return std::unexpected(layer_error(AuthError{AuthError::Kind::Session, std::move(cause)}));
        }
        co_return std::unexpected(AuthLayerError{std::move(std::get<TransportError>(ce.value))});
      }
      next = std::move(*created);
    } else if (st != nullptr) {
      base::Error cause = e.to_error();
      LOG_ERROR(kTarget, "unexpected error during unauth session refresh err={}", st->log_text());
      co_return std::unexpected(layer_error(AuthError{AuthError::Kind::Refresh, std::move(cause)}));
    } else {
      TransportError& t = std::get<TransportError>(e.value);
      LOG_INFO(kTarget, "failed to send unauth refresh err={}", t.text());
      co_return std::unexpected(AuthLayerError{std::move(t)});
    }
  }
  LOG_INFO(kTarget, "storing new unauth session tokens");
  Auth stored = next;
  auto written = co_await store.write(guard, std::move(stored));
  if (!written) co_return std::unexpected(store_failure(std::move(written.error())));
  co_return next;
}

}  // namespace

boost::asio::awaitable<std::expected<Auth, AuthLayerError>> refresh_auth(Auth current, SessionGuard& guard,
                                                                         SessionStore& store,
                                                                         std::shared_ptr<const AuthContext> ctx) {
  if (auto* i = std::get_if<Auth::Internal>(&current.value)) {
    co_return co_await refresh_internal(std::move(*i), guard, store, std::move(ctx));
  }
  if (auto* a = std::get_if<Auth::Anonymous>(&current.value)) {
    co_return co_await refresh_anonymous(std::move(*a), guard, store, std::move(ctx));
  }
  co_return Auth::none();
}

boost::asio::awaitable<base::Result<void>> refresh_session(std::shared_ptr<SessionStore> store, SessionKey key,
                                                           std::shared_ptr<const AuthContext> ctx,
                                                           CallerTimer timer) {
  LOG_INFO(kTarget, "locking session {} in the session store to refresh it", key.text());
  std::unique_ptr<SessionGuard> guard = co_await store->lock(key);
  if (timer.fired()) co_return base::fail(send_timeout_error());
  Auth current = guard->auth();
  auto renewed = co_await refresh_auth(std::move(current), *guard, *store, std::move(ctx));
  if (timer.fired()) co_return base::fail(send_timeout_error());
  if (!renewed) co_return base::fail(into_api_error(std::move(renewed.error())));
  LOG_INFO(kTarget, "refresh succeeded");
  co_return base::Result<void>{};
}

boost::asio::awaitable<SendOutcome> auth_send(std::shared_ptr<SessionStore> store, SessionKey key, HttpReq req,
                                              Deadline deadline, CallerTimer timer,
                                              std::shared_ptr<const AuthContext> ctx) {
  // 1. The stored session.
  LOG_TRACE(kTarget, "reading session {} from the session store", key.text());
  Auth auth = co_await store->read(key);
  if (timer.fired()) co_return timed_out();

  // 2. No session: an unauthenticated one, unless the request says not to.
  if (auth.is_none()) {
    if (req.no_unauth_session) {
      LOG_TRACE(kTarget, "skipping unauth session creation (no_unauth_session flag set)");
    } else {
      LOG_INFO(kTarget, "attempting to get unauth session");
      std::unique_ptr<SessionGuard> guard = co_await store->lock(key);
      if (timer.fired()) co_return timed_out();
      LOG_TRACE(kTarget, "checking current auth session");
      if (auths_differ(guard->auth(), auth)) {
        LOG_TRACE(kTarget, "unauth session already updated");
        auth = guard->auth();
      } else {
        LOG_INFO(kTarget, "attempting to get unauth session");
        auto created = co_await create_unauth_session(ctx);
        if (timer.fired()) co_return timed_out();
        if (!created) {
          AuthRequestError& e = created.error();
          if (e.status() != nullptr) {
            co_return failed(layer_error(AuthError{AuthError::Kind::Session, e.to_error()}));
          }
          co_return failed(AuthLayerError{std::move(std::get<TransportError>(e.value))});
        }
        LOG_INFO(kTarget, "storing new auth tokens");
        auto written = co_await store->write(*guard, *created);
        if (timer.fired()) co_return timed_out();
        if (!written) co_return failed(store_failure(std::move(written.error())));
        auth = std::move(*created);
      }
      LOG_INFO(kTarget, "create unauth session succeeded");
    }
  } else {
    LOG_TRACE(kTarget, "using existing session");
  }

  // 3. The session UID.
  if (auth.is_none()) {
    LOG_TRACE(kTarget, "no auth session available, sending as-is");
    co_return co_await send_through(ctx, std::move(req), deadline);
  }
  const std::string uid = *auth.uid();
  LOG_TRACE(kTarget, "attaching auth UID to request uid={}", uid);
  HttpReq kept = add_request_header(std::move(req), header::SessionUid{uid});

  // 4. The tokens.
  const Tokens* tokens = auth.tokens();
  if (tokens == nullptr) {
    LOG_TRACE(kTarget, "no auth tokens available, sending as-is uid={}", uid);
    co_return co_await send_through(ctx, std::move(kept), deadline);
  }
  if (const TokenText* access = tokens->acc_tok()) {
    LOG_TRACE(kTarget, "attaching auth token to request uid={}", uid);
    HttpReq first = with_bearer(clone_request(kept), *access);
    LOG_DEBUG(kTarget, "sending authenticated request uid={}", uid);
    auto answer = co_await send_through(ctx, std::move(first), deadline);
    if (timer.fired()) co_return timed_out();
    // 5. Anything but a 401 is the outcome.
    if (!answer || answer->status != 401) co_return answer;
    LOG_WARN(kTarget, "session unauthorized uid={}", uid);
  }

  // 6. Renewal under the lock, unless someone else renewed already.
  LOG_INFO(kTarget, "locking session {} in the session store to refresh it uid={}", key.text(), uid);
  std::unique_ptr<SessionGuard> guard = co_await store->lock(key);
  if (timer.fired()) co_return timed_out();
  LOG_TRACE(kTarget, "checking current auth session");
  std::expected<Auth, AuthLayerError> renewed = guard->auth();
  if (auths_differ(guard->auth(), auth)) {
    LOG_TRACE(kTarget, "auth session already updated");
  } else {
    renewed = co_await refresh_auth(auth, *guard, *store, ctx);
    if (timer.fired()) co_return timed_out();
  }

  // 7. The outcome of the renewal.
  if (!renewed) {
    if (is_session_gone(renewed.error())) {
      LOG_WARN(kTarget, "auth session no longer exists uid={}", uid);
      co_await store->remove(*guard);
    }
    guard.reset();
    co_return failed(std::move(renewed.error()));
  }
  guard.reset();
  const Tokens* new_tokens = renewed->tokens();
  const TokenText* new_access = new_tokens != nullptr ? new_tokens->acc_tok() : nullptr;
  if (new_access == nullptr) {
    LOG_ERROR(kTarget, "no access token available after refresh uid={}", uid);
    co_return std::unexpected(TransportError::irrecoverable(
        api_error(ErrorKind::Auth, auth_error(AuthError{AuthError::Kind::Refresh, std::nullopt}))));
  }
  LOG_INFO(kTarget, "refresh succeeded uid={}", uid);
  LOG_INFO(kTarget, "sending authenticated request with updated tokens uid={}", uid);

  // 8. Once more, with the new credentials. A replaced unauthenticated
  // session has a new UID: the UID and the token must name the same session.
  if (const std::string* new_uid = renewed->uid(); new_uid != nullptr && *new_uid != uid) {
    std::erase_if(kept.headers, [](const Header& h) { return base::equals_ignore_ascii_case(h.name, "x-qz-uid"); });
    kept = add_request_header(std::move(kept), header::SessionUid{*new_uid});
  }
  kept = with_bearer(std::move(kept), *new_access);
  co_return co_await send_through(ctx, std::move(kept), deadline);
}

}  // namespace tavik

namespace tavik {

base::Error session_record_gone_error() {
  return base::Error::of(SessionRecordGone{}, "all the sessions were removed while the guard was held");
}

}  // namespace tavik
