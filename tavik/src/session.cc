#include "tavik/sessions/session.h"

#include <chrono>

#include "base/log.h"
#include "tavik/error.h"
#include "timer_race.h"

namespace tavik {

namespace {

constexpr std::string_view kTarget = "tavik::sessions::session";

bool registered(const SdkSet& set, const SdkDescriptor& sdk) {
  for (const SdkVersion& e : set.entries()) {
    if (e.name == sdk.name) return true;
  }
  return false;
}

// A time-out anywhere in the chain: the socket kind itself, or a transport
// failure of resolution, connection or sending that carries it.
bool chain_has_timeout(const base::Error& error) {
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (const SocketErrorKind* k = e->payload<SocketErrorKind>(); k && k->kind() == SocketErrorKind::Kind::Timeout) {
      return true;
    }
    if (const TransportError* t = e->payload<TransportError>()) {
      using V = TransportError::Variant;
      bool carries = t->variant() == V::Resolve || t->variant() == V::TcpConnect || t->variant() == V::TcpSend;
      if (carries && t->socket_kind() && t->socket_kind()->kind() == SocketErrorKind::Kind::Timeout) return true;
    }
  }
  return false;
}

}  // namespace

boost::asio::awaitable<Auth> Session::read_session_auth() const {
  LOG_TRACE(kTarget, "reading session {} from the session store", key_.text());
  co_return co_await client_->store->read(key_);
}

boost::asio::awaitable<bool> Session::is_authenticated() const {
  Auth auth = co_await read_session_auth();
  co_return auth.is_authenticated();
}

boost::asio::awaitable<base::Result<HttpRes>> Session::send(HttpReq req) const {
  LOG_WARN(kTarget,
           "Session::send called without an origin sdk; x-qz-origin-sdk header will be omitted. Use "
           "Session::send_with_sdk");
  co_return co_await send_inner(std::move(req));
}

boost::asio::awaitable<base::Result<HttpRes>> Session::send_with_sdk(HttpReq req, const SdkDescriptor& origin) const {
  if (!registered(client_->registered_sdks, origin)) {
    LOG_WARN(kTarget,
             "origin sdk is not registered on the tavik builder; use BaseBuilder::register_sdk to declare it "
             "origin_sdk={}",
             origin.text());
  }
  req = add_request_header(std::move(req), header::OriginSdk{origin.name, origin.version});
  co_return co_await send_inner(std::move(req));
}

boost::asio::awaitable<base::Result<HttpRes>> Session::send_inner(HttpReq req) const {
  log_request_defaults(req);
  const auto start = std::chrono::steady_clock::now();
  const Duration budget = req.time_constraint;
  Deadline deadline = budget >= Deadline::max() - start
                          ? Deadline::max()
                          : start + std::chrono::duration_cast<Deadline::duration>(budget);
  auto now = std::chrono::steady_clock::now();
  Duration left = deadline > now ? std::chrono::duration_cast<Duration>(deadline - now) : Duration::zero();
  if (left <= Duration::zero()) co_return base::fail(send_timeout_error());

  auto outcome = co_await detail::race_with_timer(
      auth_send(client_->store, key_, std::move(req), deadline, CallerTimer(deadline), client_->auth), left);
  if (!outcome) co_return base::fail(send_timeout_error());
  if (*outcome) co_return std::move(**outcome);

  TransportError& failure = outcome->error();
  base::Error error = failure.variant() == TransportError::Variant::Irrecoverable
                          ? *failure.error()
                          : api_error(ErrorKind::Send, failure.to_error());
  if (std::chrono::steady_clock::now() >= deadline && api_error_kind(error) != ErrorKind::Connect &&
      chain_has_timeout(error)) {
    error = send_timeout_error();
  }
  co_return base::fail(std::move(error));
}

boost::asio::awaitable<std::optional<SessionCredentials>> Session::remove_session_auth(Session session) {
  LOG_INFO(kTarget, "locking session {} in the session store to remove its auth", session.key_.text());
  std::unique_ptr<SessionGuard> guard = co_await session.client_->store->lock(session.key_);
  std::optional<Auth> removed = co_await session.client_->store->remove(*guard);
  guard.reset();
  if (!removed) co_return std::nullopt;
  co_return session_credentials_from_auth(std::move(*removed));
}

boost::asio::awaitable<void> Session::delete_session() const {
  if (!co_await is_authenticated()) {
    LOG_INFO(kTarget, "session is already unlogged");
    co_return;
  }
  LOG_INFO(kTarget, "deleting session");
  HttpReq req = new_request(Method::Delete, "/auth/v4");
  auto ignored = co_await send_with_sdk(std::move(req), own_sdk_version());
  // The local session goes however the service answered: an error answer, a
  // transport error and a time-out all lead to its removal below.
  (void)ignored;
  LOG_INFO(kTarget, "removing the session from the session store");
  auto credentials = co_await remove_session_auth(*this);
  // Logging out keeps nothing of the session it removed.
  (void)credentials;
  LOG_INFO(kTarget, "auth session deleted");
}

boost::asio::awaitable<std::optional<Session>> get_session(std::shared_ptr<const SessionClient> client,
                                                           SessionKey key) {
  Auth auth = co_await client->store->read(key);
  if (auth.is_none()) {
    LOG_INFO("tavik::client", "Session {} doesn't exist in `get_session`.", key.text());
    co_return std::nullopt;
  }
  co_return Session(std::move(client), std::move(key));
}

boost::asio::awaitable<base::Result<Session>> new_session(std::shared_ptr<const SessionClient> client,
                                                          SessionKey key) {
  LOG_INFO("tavik::client", "checking the session store for an existing session {}", key.text());
  Auth auth = co_await client->store->read(key);
  LOG_DEBUG("tavik::client", "stored: {}", auth.debug());
  if (auth.is_authenticated()) co_return base::fail(session_already_exists_error());
  co_return Session(std::move(client), std::move(key));
}

}  // namespace tavik
