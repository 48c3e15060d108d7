// What the HTTP/1.1 and HTTP/2 connections share: the request as they take
// it, the state of one exchange, and the body stream handed to callers.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async_util.h"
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
  base::Bytes body;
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
  bool done = false;
  bool body_started = false;  // some byte of the answer arrived
  std::optional<TransportError> error;
};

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

}  // namespace tavik::detail
