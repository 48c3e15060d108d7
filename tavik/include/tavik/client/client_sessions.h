// Sessions on a real client: the request loop over the transport's send
// loop, and the operations that hand out `Session`s for the session store
// the client carries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "base/result.h"
#include "tavik/client/client.h"
#include "tavik/client/send.h"
#include "tavik/common/request_loop.h"
#include "tavik/sessions/session.h"

namespace tavik {

// The budget that ends at `deadline` (from now; none left once it has passed).
Budget budget_until(Deadline deadline);

// The request loop of a client: each request goes through `send_with_retries`
// with the time left until its deadline as budget; a transport failure comes
// back as its error value.
class ClientRequestLoop final : public RequestLoop {
 public:
  explicit ClientRequestLoop(Client client) : client_(std::move(client)) {}
  boost::asio::awaitable<base::Result<HttpRes>> send(HttpReq req, Deadline deadline) override;

 private:
  Client client_;
};

// What the sessions of `client` share: its session store, an auth context
// over a clone of the client (the build's redirect address) and its SDKs.
std::shared_ptr<const SessionClient> session_client(const Client& client);

// The stored session under `key`, or nothing when the slot is empty (or the
// client carries no store).
boost::asio::awaitable<std::optional<Session>> get_session(const Client& client, SessionKey key);
// A session for `key`; fails with `SessionAlreadyExists` over a user's
// session (an unauthenticated one stays and is reused).
boost::asio::awaitable<base::Result<Session>> new_session(const Client& client, SessionKey key);
// Stores the session the credentials describe (a user's one when they name a
// user, an unauthenticated one otherwise). Fails with `SessionAlreadyExists`
// when the slot holds any session, at the first read or once locked, and
// with kind Storage when the store's sessions were removed meanwhile.
boost::asio::awaitable<base::Result<Session>> new_session_with_credentials(const Client& client, SessionKey key,
                                                                           SessionCredentials credentials);

}  // namespace tavik
