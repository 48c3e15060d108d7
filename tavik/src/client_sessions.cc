#include "tavik/client/client_sessions.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "tavik/error.h"

namespace tavik {

namespace {

constexpr std::string_view kTarget = "tavik::client";

base::Error no_session_store_error() { return api_error(ErrorKind::Storage, "the client carries no session store"); }

}  // namespace

Budget budget_until(Deadline deadline) {
  auto now = std::chrono::steady_clock::now();
  Duration left = deadline > now ? std::chrono::duration_cast<Duration>(deadline - now) : Duration::zero();
  return Budget::starting_now(left);
}

boost::asio::awaitable<base::Result<HttpRes>> ClientRequestLoop::send(HttpReq req, Deadline deadline) {
  SendResult sent = co_await send_with_retries(std::move(req), client_, budget_until(deadline));
  if (!sent) co_return base::fail(sent.error().to_error());
  co_return std::move(*sent);
}

std::shared_ptr<const SessionClient> session_client(const Client& client) {
  auto ctx = std::make_shared<AuthContext>();
  ctx->loop = std::make_shared<ClientRequestLoop>(clone_client(client));
  ctx->redirect_uri = std::string(default_redirect_uri());
  auto out = std::make_shared<SessionClient>();
  out->store = client.session_store();
  out->auth = std::move(ctx);
  out->registered_sdks = client.registered_sdks();
  return out;
}

boost::asio::awaitable<std::optional<Session>> get_session(const Client& client, SessionKey key) {
  LOG_INFO(kTarget, "reading session {} from the session store", key.text());
  if (!client.session_store()) {
    LOG_INFO(kTarget, "Session {} doesn't exist in `get_session`.", key.text());
    co_return std::nullopt;
  }
  co_return co_await get_session(session_client(client), std::move(key));
}

boost::asio::awaitable<base::Result<Session>> new_session(const Client& client, SessionKey key) {
  if (!client.session_store()) co_return base::fail(no_session_store_error());
  co_return co_await new_session(session_client(client), std::move(key));
}

boost::asio::awaitable<base::Result<Session>> new_session_with_credentials(const Client& client, SessionKey key,
                                                                           SessionCredentials credentials) {
  if (!client.session_store()) co_return base::fail(no_session_store_error());
  SessionStore& store = *client.session_store();
  LOG_INFO(kTarget, "checking the session store for an existing session {}", key.text());
  // The store reloads its file on every read, so this read also brings it up
  // to date with what other processes wrote.
  Auth stored = co_await store.read(key);
  if (!stored.is_none()) co_return base::fail(session_already_exists_error());

  LOG_INFO(kTarget, "locking session {} in the session store", key.text());
  std::unique_ptr<SessionGuard> guard = co_await store.lock(key);
  // Another process may have stored a session between the read and the lock.
  if (!guard->auth().is_none()) co_return base::fail(session_already_exists_error());

  Tokens tokens = credentials.tokens();
  Auth auth = credentials.user_id ? Auth::internal(*credentials.user_id, credentials.uid, std::move(tokens))
                                  : Auth::anonymous(credentials.uid, std::move(tokens));
  auto written = co_await store.write(*guard, std::move(auth));
  if (!written) co_return base::fail(api_error(ErrorKind::Storage, std::move(written.error())));
  guard.reset();
  co_return Session(session_client(client), std::move(key));
}

}  // namespace tavik
