// What the HTTP/1.1 and HTTP/2 connections share: the request as they take
// it, the state of one exchange, and the body stream handed to callers.
#pragma once

#include <fmt/format.h>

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
  std::uint64_t body_bytes = 0;  // body bytes handed over so far
  std::optional<TransportError> error;
};

// The largest answer body taken. Attachment chunks and listing pages stay far
// below it; a larger or endless body (a broken server or proxy) fails its
// exchange instead of filling the memory.
inline constexpr std::uint64_t kMaxResponseBody = 64ULL * 1024 * 1024;

// The failure of an answer whose body is larger than `kMaxResponseBody`.
inline TransportError body_too_large_failure() {
  return map_library_error(LibraryErrorInfo{std::nullopt, LibraryErrorInfo::Category::Other, false,
                                            base::Error(fmt::format("Response body of more than {} bytes",
                                                                    kMaxResponseBody))});
}

// Whether a declared Content-Length is larger than the bound (an unreadable
// value is left to the protocol's own checks).
inline bool declared_length_too_large(std::string_view value) {
  std::uint64_t n = 0;
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    if (n > kMaxResponseBody) return true;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n > kMaxResponseBody;
}

// Hands a piece of the answer's body to the exchange's reader. Gives false,
// taking nothing, when the body would grow beyond `kMaxResponseBody`.
[[nodiscard]] inline bool add_body_data(ExchangeState& ex, std::span<const std::uint8_t> data) {
  if (data.size() > kMaxResponseBody - ex.body_bytes) return false;
  ex.body_bytes += data.size();
  if (ex.gathering) {
    ex.gathered.insert(ex.gathered.end(), data.begin(), data.end());
  } else {
    ex.chunks.emplace_back(data.begin(), data.end());
  }
  return true;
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
