// A session: the client's handle on one API session of the service.
//
// A session keeps no authentication state of its own: its `Auth` lives in
// the session store, which may share it with other processes, and every
// question about it reads the store again. Sending adds the caller's SDK
// header, bounds the whole exchange by the request's time limit and hands
// the request to the auth layer (`auth_send`). Copies are cheap and refer to
// the same record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "base/result.h"
#include "tavik/common/auth.h"
#include "tavik/common/auth_layer.h"
#include "tavik/common/sdk.h"
#include "tavik/common/session_store.h"
#include "tavik/transport/http/incoming.h"

namespace tavik {

// The identity of an SDK that issues requests; its text is "name@version".
using SdkDescriptor = SdkVersion;

// The parts of a client that its sessions share.
struct SessionClient {
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<const AuthContext> auth;
  SdkSet registered_sdks;  // membership by name
};

class Session {
 public:
  Session(std::shared_ptr<const SessionClient> client, SessionKey key)
      : client_(std::move(client)), key_(std::move(key)) {}

  const SessionKey& key() const { return key_; }
  // What the session shares with the client (its store and auth context).
  const std::shared_ptr<const SessionClient>& client() const { return client_; }

  // A copy of the stored `Auth` (`Auth::None` when nothing is stored).
  boost::asio::awaitable<Auth> read_session_auth() const;
  // `Internal` or `External`, whatever the tokens.
  boost::asio::awaitable<bool> is_authenticated() const;
  // `send_with_sdk` without an origin SDK (and without its header).
  boost::asio::awaitable<base::Result<HttpRes>> send(HttpReq req) const;
  // Sends with "x-qz-origin-sdk" naming `origin`. The answer comes back
  // whatever its status; the error is the auth layer's, or the time-out error
  // (kind Send, "timed out") when the request's time limit runs out; the
  // auth layer's send is then cancelled. An exception that ends the auth
  // layer's send first comes out of this call.
  boost::asio::awaitable<base::Result<HttpRes>> send_with_sdk(HttpReq req, const SdkDescriptor& origin) const;
  // Removes the stored `Auth` under the session's lock; gives its credentials
  // when it held access tokens.
  static boost::asio::awaitable<std::optional<SessionCredentials>> remove_session_auth(Session session);
  // Logs out: tells the service (the outcome is ignored) and removes the
  // stored `Auth`. Does nothing for a session that is not authenticated.
  boost::asio::awaitable<void> delete_session() const;

 private:
  boost::asio::awaitable<base::Result<HttpRes>> send_inner(HttpReq req) const;

  std::shared_ptr<const SessionClient> client_;
  SessionKey key_;
};

// The stored session under `key`, or nothing when none is stored.
boost::asio::awaitable<std::optional<Session>> get_session(std::shared_ptr<const SessionClient> client,
                                                           SessionKey key);
// A session for `key`; fails with `SessionAlreadyExists` when an
// authenticated session is stored there.
boost::asio::awaitable<base::Result<Session>> new_session(std::shared_ptr<const SessionClient> client, SessionKey key);

}  // namespace tavik
