// What the HTTP/1.1 and HTTP/2 connections share: the request as they take
// it, the state of one exchange, and the body stream handed to callers.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "async_util.h"
#include "base/log.h"
#include "tavik/client/request.h"
#include "tavik/transport/http/incoming.h"
#include "tavik/transport_error.h"

namespace tavik::detail {

// A request ready for a connection.
struct LibRequest {
  std::string method;  // "GET", "POST", ..., "CONNECT"
  Url url;
  std::string authority;  // CONNECT: the tunnel target "host:port"
  std::vector<Header> headers;
  RequestBody body;  // shared with the caller's copies of the request
  bool fail_if_busy = false;
};

// One exchange as the connection task fills it and the caller drains it;
// guarded by the connection's mutex.
struct ExchangeState {
  explicit ExchangeState(asio::any_io_executor ex) : signal(ex) {}
  Signal signal;
  bool head_ready = false;
  HttpRes head;
  std::deque<base::Bytes> chunks;
  // Set while the caller reads the whole body at once: the data goes
  // straight into `gathered` as it arrives instead of being queued.
  bool gathering = false;
  base::Bytes gathered;
  bool done = false;
  bool body_started = false;  // some byte of the answer arrived
  std::optional<TransportError> error;
};

// Hands a piece of the answer's body to the exchange's reader.
inline void add_body_data(ExchangeState& ex, std::span<const std::uint8_t> data) {
  if (ex.gathering) {
    ex.gathered.insert(ex.gathered.end(), data.begin(), data.end());
  } else {
    ex.chunks.emplace_back(data.begin(), data.end());
  }
}

// Starts the reading of the whole body into `into`: the chunks already
// queued go there first, and the connection appends the rest as it arrives.
// Gives the number of queued bytes taken. Under the connection's lock.
inline std::size_t start_gathering(ExchangeState& ex, base::Bytes into) {
  std::size_t taken = 0;
  for (const base::Bytes& chunk : ex.chunks) {
    into.insert(into.end(), chunk.begin(), chunk.end());
    taken += chunk.size();
  }
  ex.chunks.clear();
  ex.gathered = std::move(into);
  ex.gathering = true;
  return taken;
}

using ExchangeResult = std::expected<IncomingResponse, TransportError>;

// A failure of the HTTP component, as the send loop sees it.
inline TransportError library_failure(std::string text,
                                      LibraryErrorInfo::Category category = LibraryErrorInfo::Category::Other,
                                      bool timed_out = false,
                                      std::optional<LibraryErrorInfo::H2Error> h2 = std::nullopt) {
  return map_library_error(LibraryErrorInfo{std::move(h2), category, timed_out, base::Error(std::move(text))});
}

// The closed-channel error of a connection whose task has ended.
inline base::Error channel_closed_error() { return base::Error("channel closed"); }

// The error a body stream reports for a failure that ended it.
inline base::Error body_error(const TransportError& error) { return error.to_error(); }

// The gathered body once the exchange has ended, or the error that ended
// it (logged); nothing while it goes on. Under the connection's lock.
inline std::optional<base::Result<base::Bytes>> gathered_body(ExchangeState& ex) {
  if (!ex.done && !ex.error) return std::nullopt;
  ex.gathering = false;
  if (ex.done) return base::Result<base::Bytes>(std::move(ex.gathered));
  LOG_INFO("tavik::transport::http", "network error: {}", ex.error->debug());
  ex.gathered = base::Bytes();
  return base::Result<base::Bytes>(std::unexpected(body_error(*ex.error)));
}

}  // namespace tavik::detail
