// Sending one API request: connection, client headers, cookies, retries after
// 429 and server errors, immediate retries of failures that are safe to
// repeat, all within the request's time budget.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <variant>

#include "tavik/client/client.h"
#include "tavik/client/request.h"
#include "tavik/transport/http/incoming.h"
#include "tavik/transport_error.h"

namespace tavik {

// Nanoseconds since the Unix epoch on the wall clock.
std::int64_t runtime_now();

// A time budget: the deadline is start plus duration, saturating.
struct Budget {
  std::int64_t start = 0;  // nanoseconds since the Unix epoch
  Duration duration{};

  static Budget starting_now(Duration duration) { return {runtime_now(), duration}; }
  std::int64_t deadline() const;
  // The time from now to the deadline, never below zero.
  Duration time_left() const;
};

using SendResult = std::expected<HttpRes, TransportError>;

// The whole send of one request. The request is never changed: each attempt
// works on a copy. The answer's status is not checked here.
boost::asio::awaitable<SendResult> send_with_retries(HttpReq req, Client client, Budget budget);

// The caller's timer ran out before the send finished.
struct SendTimedOut {
  SocketErrorKind kind = SocketErrorKind::Kind::Timeout;
};
using SendRequestResult = std::expected<HttpRes, std::variant<TransportError, SendTimedOut>>;

// `send_with_retries` raced against a timer due at `deadline`; when the timer
// wins, the send is dropped (cancelling the attempt in flight).
boost::asio::awaitable<SendRequestResult> send_request(std::chrono::steady_clock::time_point deadline, HttpReq req,
                                                       Client client, Budget budget);

// Whether a failure carrying this kind may be sent again at once (for a
// request marked idempotent).
bool is_retryable_send_kind(const SocketErrorKind& kind);

// What the send loop does after one attempt.
enum class RetryStep : std::uint8_t {
  HandBack,          // the answer or the failure is the result
  BackOff,           // wait as the back-off says, then send again (or hand back when it says stop)
  NowCancelled,      // send again at once: the request never left
  NowUnprocessed,    // send again at once: the server did not process it
  NowIdempotent,     // send again at once: repeating it changes nothing
};

// After an answer. 429 and 503 come before the service acts, so every
// request backs off and goes again. Another 5xx may follow a change the
// service made: only a GET goes again; any other method is handed the answer
// after its first attempt.
RetryStep retry_step_for_status(Method method, std::uint16_t status);

// How many times one request is sent again at once, whatever the failures.
// A service that cuts or refuses every attempt is overloaded or restarting:
// each further failure waits as the back-off says, as a 5xx answer does.
inline constexpr std::uint32_t kResendsAtOnce = 2;

// After a failure other than Busy, when the request was already sent again
// at once `resent_at_once` times. A GET counts as idempotent whatever its
// marker, for every transport failure, a lost connection and a reset stream
// included.
RetryStep retry_step_for_failure(Method method, std::uint8_t idempotent, const TransportError& failure,
                                 std::uint32_t resent_at_once);

}  // namespace tavik
