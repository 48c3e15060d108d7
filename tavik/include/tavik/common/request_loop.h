// The request loop as the session layer sees it: one request in, one answer
// (whatever its status) or a client error out, within a deadline. The
// transport's send loop (retries, back-off, connections, client headers and
// cookies) implements it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>

#include "base/result.h"
#include "tavik/client/request.h"
#include "tavik/transport/http/incoming.h"
#include "tavik/transport_error.h"

namespace tavik {

using Deadline = std::chrono::steady_clock::time_point;

class RequestLoop {
 public:
  virtual ~RequestLoop() = default;
  // Sends `req` (attempts, waits and all) so that it ends by `deadline`.
  virtual boost::asio::awaitable<base::Result<HttpRes>> send(HttpReq req, Deadline deadline) = 0;
};

// A failure of the loop as a transport failure: the `TransportError` that the
// error is, or an `Irrecoverable` one carrying it.
TransportError as_transport_error(base::Error error);

// The outcome of a send below the session: an answer or a transport failure.
using SendOutcome = std::expected<HttpRes, TransportError>;

}  // namespace tavik
