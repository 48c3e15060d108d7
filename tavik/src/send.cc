#include "tavik/client/send.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <limits>

#include "base/log.h"
#include "client_shared.h"
#include "tavik/error.h"
#include "tavik/response.h"
#include "transport/first_success.h"
#include "base/strand_task.h"

namespace tavik {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using detail::Attempt;
using detail::PooledSender;
using K = SocketErrorKind::Kind;

constexpr std::string_view kRequest = "tavik::client::request";
constexpr std::string_view kClient = "tavik::client";
constexpr std::string_view kNotification = "tavik::common::notification";

// A duration as "29.5s", "150ms", "3µs" or "12ns".
std::string duration_text(Duration d) {
  std::int64_t ns = std::max<std::int64_t>(d.count(), 0);
  struct Unit {
    std::int64_t size;
    std::string_view name;
    int digits;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}, {1, "ns", 0}};
  for (const Unit& u : kUnits) {
    if (ns >= u.size || u.size == 1) {
      std::string out = std::to_string(ns / u.size);
      std::int64_t frac = ns % u.size;
      if (frac != 0) {
        std::string f = fmt::format("{:0{}}", frac, u.digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += "." + f;
      }
      return out + std::string(u.name);
    }
  }
  return "0ns";
}

std::pair<std::vector<Server>, std::vector<Server>> split_servers_by_routing(const std::vector<Server>& servers) {
  std::pair<std::vector<Server>, std::vector<Server>> out;
  for (const Server& s : servers) {
    (s.host.kind == ServerHost::Kind::Direct ? out.first : out.second).push_back(s);
  }
  return out;
}

Server endpoint_of(const Server& s) {
  Server e = s;
  e.path.clear();
  return e;
}

asio::awaitable<Attempt<PooledSender>> acquire_sender(const Client& client, std::vector<Server> group,
                                                      bool fail_if_busy) {
  ClientShared& shared = client.shared();
  if (group.empty()) {
    co_return std::unexpected(TransportError::irrecoverable(api_error(ErrorKind::Send, no_servers_error())));
  }
  auto pool = shared.pool;
  bool take_busy = !fail_if_busy && !pool->fail_if_busy();
  for (const Server& server : group) {
    auto guard = co_await pool->lock_pool();
    auto handle = pool->take_sender(std::move(guard), endpoint_of(server), runtime_now(), take_busy);
    if (handle) co_return std::move(*handle);
  }
  std::vector<detail::AttemptFn<detail::DialedConnection>> attempts;
  for (const Server& server : group) {
    attempts.push_back([settings = shared.transport, server] { return detail::connect_with_retry(settings, server); });
  }
  auto won = co_await detail::first_success(std::move(attempts));
  if (!won) {
    co_return std::unexpected(TransportError::irrecoverable(api_error(ErrorKind::Connect, won.error().to_error())));
  }
  auto guard = co_await pool->lock_pool();
  co_return pool->add_sender(std::move(guard), won->endpoint, std::move(won->connection), runtime_now());
}

asio::awaitable<Attempt<PooledSender>> acquire_any(Client client, bool fail_if_busy) {
  auto [direct, indirect] = split_servers_by_routing(client.servers());
  auto first = co_await acquire_sender(client, std::move(direct), fail_if_busy);
  if (first) co_return first;
  co_return co_await acquire_sender(client, std::move(indirect), fail_if_busy);
}

// A sender the pool already holds for the group `acquire_any` tries first,
// taken without waiting; nullopt when the pool's guard is held or it holds
// none, and `acquire_any` then decides.
std::optional<PooledSender> take_pooled_at_once(const Client& client, bool fail_if_busy) {
  auto [direct, indirect] = split_servers_by_routing(client.servers());
  const std::vector<Server>& group = direct.empty() ? indirect : direct;
  ClientShared& shared = client.shared();
  auto pool = shared.pool;
  bool take_busy = !fail_if_busy && !pool->fail_if_busy();
  for (const Server& server : group) {
    auto guard = pool->try_lock_pool();
    if (!guard) return std::nullopt;
    auto handle = pool->take_sender(std::move(*guard), endpoint_of(server), runtime_now(), take_busy);
    if (handle) return handle;
  }
  return std::nullopt;
}

// The cookie URL of the server: https, its API host name, port 443, its base
// path, then the request's path and query as binding makes them.
base::Result<Url> cookie_url(const PooledSender& handle, const HttpReq& req) {
  std::string host = KIVO_TRY(server_host_name(handle.endpoint));
  auto base = parse_url(fmt::format("https://{}:443", host));
  if (!base) return base::fail(api_error(ErrorKind::Send, fmt::format("wrong host format: {}", host)));
  base->path = handle.base_url.path;
  HttpReq shape;
  shape.segments = req.segments;
  shape.query = req.query;
  bind_request(shape, *base);
  return *shape.url;
}

struct AttemptOutcome {
  std::optional<HttpRes> answer;
  std::optional<TransportError> failure;
};

asio::awaitable<AttemptOutcome> exchange_once(const Client& client, const PooledSender& handle, HttpReq copy,
                                              Duration left) {
  AttemptOutcome out;
  auto prepared = apply_client_headers(handle.endpoint, client.header_settings(), std::move(copy));
  if (!prepared) {
    out.failure = TransportError::irrecoverable(std::move(prepared.error()));
    co_return out;
  }
  copy = std::move(*prepared);
  std::optional<Url> jar_url;
  if (const auto& cookies = client.cookie_sender()) {
    auto url = cookie_url(handle, copy);
    if (!url) {
      out.failure = TransportError::irrecoverable(std::move(url.error()));
      co_return out;
    }
    jar_url = *url;
    copy = cookies->inject_jar_cookies(*jar_url, std::move(copy));
  }
  auto exchange = [&handle, copy = std::move(copy)]() mutable -> asio::awaitable<Attempt<HttpRes>> {
    auto head = co_await detail::send_pooled(handle, std::move(copy));
    if (!head) co_return std::unexpected(std::move(head.error()));
    auto whole = co_await collect_response_body(std::move(*head));
    if (!whole) {
      // A failure inside the body leaves the request as repeatable as the
      // same failure before the head: a lost connection, a reset stream, or a
      // stream above a GOAWAY's last one (whose head may have come first).
      const TransportError* cause = whole.error().find<TransportError>();
      bool unprocessed = cause != nullptr && cause->is_unprocessed();
      bool lost = cause != nullptr && cause->is_connection_lost();
      bool reset = cause != nullptr && cause->is_stream_reset();
      TransportError failure = TransportError::irrecoverable(std::move(whole.error()));
      if (unprocessed) failure = std::move(failure).unprocessed();
      if (lost) failure = std::move(failure).connection_lost();
      if (reset) failure = std::move(failure).stream_reset();
      co_return std::unexpected(std::move(failure));
    }
    co_return std::move(*whole);
  };
  auto op = exchange();
  auto raced = co_await (std::move(op) || detail::sleep_for(left));
  if (raced.index() == 1) {
    out.failure = TransportError::tcp_send(K::Timeout);
    co_return out;
  }
  auto& res = std::get<0>(raced);
  if (!res) {
    out.failure = std::move(res.error());
    co_return out;
  }
  if (jar_url) co_await client.cookie_sender()->store_response_cookies(*jar_url, *res);
  out.answer = std::move(*res);
  co_return out;
}

asio::awaitable<SendResult> send_loop(HttpReq req, Client client, Budget budget) {
  ClientShared& shared = client.shared();
  Backoff backoff(req.retry_policy.value_or(client.retry_policy()));
  std::array<std::uint8_t, 32> seed{};
  {
    std::lock_guard lock(shared.rng_lock);
    for (std::size_t i = 0; i < seed.size(); i += 4) {
      std::uint32_t w = shared.rng.next_u32();
      std::memcpy(seed.data() + i, &w, 4);
    }
  }
  ChaCha8Rng rng(seed);
  const bool fail_if_busy = req.extensions.contains<FailIfBusy>();
  std::uint32_t resent_at_once = 0;
  for (;;) {
    Duration left = budget.time_left();
    if (left <= Duration::zero()) co_return std::unexpected(TransportError::tcp_send(K::Timeout));
    LOG_INFO(kClient, "attempting connection, time left {}", duration_text(left));
    // A pooled sender at hand needs no race with the budget: only making a
    // connection can take time.
    std::optional<PooledSender> at_hand = take_pooled_at_once(client, fail_if_busy);
    if (!at_hand) {
      auto acquire = acquire_any(client, fail_if_busy);
      auto acquired = co_await (std::move(acquire) || detail::sleep_for(left));
      if (acquired.index() == 1) {
        co_return std::unexpected(TransportError::irrecoverable(
            api_error(ErrorKind::Connect, base::Error::of(SocketErrorKind(K::Timeout), "timed out"))));
      }
      auto& got = std::get<0>(acquired);
      if (!got) co_return std::unexpected(std::move(got.error()));
      at_hand.emplace(std::move(*got));
    }
    PooledSender handle = std::move(*at_hand);

    std::int64_t send_start = runtime_now();
    left = budget.time_left();
    LOG_INFO(kRequest, "sending request remaining={}", duration_text(left));
    AttemptOutcome outcome = co_await exchange_once(client, handle, try_clone_request(req), left);
    LOG_DEBUG(kRequest, "request attempt finished duration={}", duration_text(Duration(runtime_now() - send_start)));

    if (outcome.answer) {
      HttpRes& res = *outcome.answer;
      if (retry_step_for_status(req.method, res.status) != RetryStep::BackOff) {
        co_await detail::repool_sender(std::move(handle), runtime_now());
        co_return std::move(res);
      }
      std::optional<Duration> delay = backoff.next_delay(rng);
      if (!delay) {
        co_await detail::repool_sender(std::move(handle), runtime_now());
        co_return std::move(res);
      }
      std::uint64_t after = retry_after_delay(res);
      constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) /
                                            1'000'000'000ULL;
      Duration wait = *delay;
      bool saturated = after > kMaxSeconds;
      if (!saturated) wait = std::max(wait, Duration(std::chrono::seconds(static_cast<std::int64_t>(after))));
      if (shared.probes) {
        if (auto sent = shared.probes(Probe{res.status != 429}); !sent) {
          LOG_WARN(kNotification, "failing to emit Probe err={}", sent.error().message());
        }
      }
      Duration remaining = budget.time_left();
      if (!saturated && wait < remaining) {
        LOG_WARN(kRequest, "backing off before retrying request status={} delay={} remaining={}", res.status,
                 duration_text(wait), duration_text(remaining));
        co_await detail::repool_sender(std::move(handle), runtime_now());
        co_await detail::sleep_for(wait);
        continue;
      }
      LOG_WARN(kRequest, "returning response: retry delay exhausts request budget status={} delay={} remaining={}",
               res.status, saturated ? std::string("overflow") : duration_text(wait), duration_text(remaining));
      co_await detail::repool_sender(std::move(handle), runtime_now());
      co_return std::move(res);
    }

    TransportError failure = std::move(*outcome.failure);
    if (failure.variant() == TransportError::Variant::Busy) {
      handle.release();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (handle.closed) handle.closed->store(true);
    co_await detail::unpool_sender(std::move(handle));
    switch (retry_step_for_failure(req.method, req.idempotent, failure, resent_at_once)) {
      case RetryStep::NowCancelled:
        ++resent_at_once;
        LOG_DEBUG(kRequest, "retrying cancelled transport request now error={}", failure.text());
        continue;
      case RetryStep::NowUnprocessed:
        ++resent_at_once;
        LOG_INFO(kRequest, "retrying request the server did not process now error={}", failure.text());
        continue;
      case RetryStep::NowIdempotent:
        ++resent_at_once;
        LOG_INFO(kRequest, "retrying idempotent request now error={}", failure.text());
        continue;
      case RetryStep::BackOff: {
        // Sent again at once often enough: the failure takes its turn in the
        // back-off, which bounds how often it goes again.
        std::optional<Duration> delay = backoff.next_delay(rng);
        if (!delay) break;
        Duration remaining = budget.time_left();
        if (*delay < remaining) {
          LOG_WARN(kRequest, "backing off before retrying request error={} delay={} remaining={}", failure.text(),
                   duration_text(*delay), duration_text(remaining));
          co_await detail::sleep_for(*delay);
          continue;
        }
        LOG_WARN(kRequest, "returning failure: retry delay exhausts request budget error={} delay={} remaining={}",
                 failure.text(), duration_text(*delay), duration_text(remaining));
        break;
      }
      case RetryStep::HandBack:
        break;
    }
    co_return std::unexpected(std::move(failure));
  }
}

}  // namespace

std::int64_t runtime_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Budget::deadline() const {
  std::int64_t d = duration.count();
  if (d > 0 && start > std::numeric_limits<std::int64_t>::max() - d) return std::numeric_limits<std::int64_t>::max();
  return start + d;
}

Duration Budget::time_left() const {
  std::int64_t now = runtime_now();
  std::int64_t end = deadline();
  return end > now ? Duration(end - now) : Duration::zero();
}

bool is_retryable_send_kind(const SocketErrorKind& kind) {
  switch (kind.kind()) {
    case K::Timeout:
    case K::ConnectionReset:
    case K::ApplicationError:
    case K::ConnectionAborted:
    case K::NotConnected:
    case K::ConnectionRefused:
    case K::BrokenPipe:
    case K::NetworkDown:
    case K::WouldBlock:
    case K::InProgress:
    case K::Interrupted:
    case K::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

RetryStep retry_step_for_status(Method method, std::uint16_t status) {
  if (status == 429 || status == 503) return RetryStep::BackOff;
  if (status >= 500 && status <= 599) return method == Method::Get ? RetryStep::BackOff : RetryStep::HandBack;
  return RetryStep::HandBack;
}

namespace {

// The step for a failure as if the request had not been sent again yet.
RetryStep first_step_for_failure(Method method, std::uint8_t idempotent, const TransportError& failure) {
  using V = TransportError::Variant;
  if (failure.variant() == V::Busy) return RetryStep::HandBack;
  if (failure.variant() == V::Cancelled) return RetryStep::NowCancelled;
  if (failure.is_unprocessed()) return RetryStep::NowUnprocessed;
  // A GET changes nothing on the service, so it counts as idempotent
  // whatever its marker, and for every transport failure after which an
  // idempotent request goes again, a connection lost before or during its
  // answer included. A stream the server reset (with any code but
  // REFUSED_STREAM) leaves it as unknown as a lost connection does whether
  // the server acted: a GET goes again after one, any other request is
  // handed the failure, marked or not.
  bool repeatable = idempotent == 1 || method == Method::Get;
  if (!repeatable) return RetryStep::HandBack;
  bool socket_failure = failure.variant() == V::Resolve || failure.variant() == V::TcpConnect ||
                        failure.variant() == V::TcpSend;
  if (socket_failure && is_retryable_send_kind(*failure.socket_kind())) return RetryStep::NowIdempotent;
  if (failure.is_connection_lost()) return RetryStep::NowIdempotent;
  if (failure.is_stream_reset() && method == Method::Get) return RetryStep::NowIdempotent;
  return RetryStep::HandBack;
}

}  // namespace

RetryStep retry_step_for_failure(Method method, std::uint8_t idempotent, const TransportError& failure,
                                 std::uint32_t resent_at_once) {
  RetryStep step = first_step_for_failure(method, idempotent, failure);
  bool at_once = step == RetryStep::NowCancelled || step == RetryStep::NowUnprocessed ||
                 step == RetryStep::NowIdempotent;
  if (at_once && resent_at_once >= kResendsAtOnce) return RetryStep::BackOff;
  return step;
}

boost::asio::awaitable<SendResult> send_with_retries(HttpReq req, Client client, Budget budget) {
  // Every step of the send runs on one strand, so its races never overlap.
  auto executor = client.executor();
  co_return co_await base::run_on_strand(std::move(executor), send_loop(std::move(req), std::move(client), budget));
}

boost::asio::awaitable<SendRequestResult> send_request(std::chrono::steady_clock::time_point deadline, HttpReq req,
                                                       Client client, Budget budget) {
  auto executor = client.executor();
  auto race = [](std::chrono::steady_clock::time_point d, HttpReq r, Client c,
                 Budget b) -> asio::awaitable<SendRequestResult> {
    auto send = send_loop(std::move(r), std::move(c), b);
    auto raced = co_await (std::move(send) || detail::sleep_until(d));
    if (raced.index() == 1) co_return std::unexpected(SendTimedOut{});
    auto& result = std::get<0>(raced);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return std::move(*result);
  };
  co_return co_await base::run_on_strand(std::move(executor),
                                           race(deadline, std::move(req), std::move(client), budget));
}

}  // namespace tavik
