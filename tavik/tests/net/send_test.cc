// The send loop against local servers: protocols by ALPN, connection reuse,
// retries after 429 and server errors, transport failures and time budgets,
// proxies, pins.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/test_temp.h"

// Declared weak so that the program also links without a sanitizer runtime; the address is then
// null, and it is tested before the call.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));
#include "harness.h"
#include "tavik/client/send.h"
#include "tavik/error.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::ClientOptions;

// Every test process sends its log to a file, so that tests can read it.
struct LogSetup {
  // Runs while the globals are initialized, before main, so the redirection is in place before a
  // test can log or start a server.
  LogSetup() {
    // Removed before any client is built, so an exclusion list inherited from the shell plays no
    // part in the proxy tests.
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    // Other sources log errors only, while "tavik" logs down to Trace, because the tests below
    // look for its detailed lines.
    base::log::Filter filter(base::log::Level::Error);
    filter.add("tavik", base::log::Level::Trace);
    // An escape for watching a run: it returns before the redirection, so the log stays on the
    // real standard error.
    if (std::getenv("TAVIK_TEST_LOG_TO_STDERR") != nullptr) {
      base::log::install(filter, base::log::Format{false, true, false});
      return;
    }
    std::string path;
    int fd = base::make_test_temp_file("tavik-net-log-", path);
    // Sanitizer reports keep going to the real standard error.
    static int original = dup(STDERR_FILENO);
    // `original` was duplicated before dup2 replaces descriptor 2 below. Taken afterwards, it
    // would point to the log file as well.
    if (__sanitizer_set_report_fd != nullptr) {
      __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(original)));
    }
    // Descriptor 2 now refers to the file, so `fd` can be closed without closing the file itself.
    dup2(fd, STDERR_FILENO);
    close(fd);
    // Only the name goes away: the data lives as long as a descriptor refers to it, so no run
    // leaves a file behind.
    unlink(path.c_str());
    base::log::install(filter, base::log::Format{false, true, false});
  }
} g_log_setup;

// The budget starts at this call, and the test thread blocks until the loop returns an answer or
// an error. A test that needs a budget already spent has to call send_with_retries itself.
SendResult send(const Client& client, HttpReq req, Duration budget = 30s) {
  return testing::runtime().block_on(send_with_retries(std::move(req), client, Budget::starting_now(budget)));
}

// The send on a thread of its own; the client must outlive it.
std::future<SendResult> send_async(const Client& client, HttpReq req, Duration budget = 30s) {
  // launch::async forces a real thread; the default policy could put the send off until get(). The
  // lambda is mutable because it moves the request out of its capture. The budget starts when that
  // thread runs send(), not when this function is called.
  return std::async(std::launch::async,
                    [&client, req = std::move(req), budget]() mutable { return send(client, std::move(req), budget); });
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Continues one character after each match, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The first log line from `from` on that holds `needle`, or an empty view.
std::string_view line_with(std::string_view text, std::string_view needle, std::size_t from = 0) {
  // The result is a view into `text`, so the text must outlive it, and its position can be
  // computed from the data pointers. In "a\nbcd\ne" the needle "c" is at 3, the line starts at 2
  // and the next break is at 5, which gives "bcd".
  std::size_t at = text.find(needle, from);
  if (at == std::string_view::npos) return {};
  std::size_t start = text.rfind('\n', at);
  // With no line break before the match, the match is on the first line, which starts at 0.
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t end = text.find('\n', at);
  return text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
}

// When a log line was written, from its stamp ("2024-05-01T12:00:00.123456Z").
std::chrono::system_clock::time_point logged_at(std::string_view line) {
  std::tm tm{};
  long micros = 0;
  // The stamp has 27 characters. They are copied into a string because sscanf needs a terminating
  // null, which a view does not promise.
  std::string head(line.substr(0, 27));
  EXPECT_EQ(std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros),
            7)
      << line;
  // std::tm counts years from 1900 and months from 0, so 2024 and 05 are stored as 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // The "Z" marks the stamp as UTC, so timegm is used; mktime would read it as local time and
  // shift it by the zone's offset.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

// The value of a "delay=" field as the log writes it ("2.5s", "150ms", "3µs", "12ns").
Duration logged_delay(std::string_view line) {
  // The order matters: "s" comes last because the other three units end in it too. Tried first, it
  // would cut "150ms" to "150m", which std::stod reads as 150, and the delay would become 150
  // seconds.
  static constexpr std::pair<std::string_view, double> kUnits[] = {{"ms", 1e6}, {"µs", 1e3}, {"ns", 1}, {"s", 1e9}};
  std::size_t at = line.find("delay=");
  std::string_view value = at == std::string_view::npos ? std::string_view() : line.substr(at + 6);
  // The field ends at the first space. Without one, find returns npos and the rest of the line is
  // taken.
  value = value.substr(0, value.find(' '));
  for (const auto& [unit, ns] : kUnits) {
    // The value must be longer than the unit, so that std::stod is given at least one character;
    // on an empty string it would throw.
    if (value.size() > unit.size() && value.ends_with(unit)) {
      // The product is in nanoseconds, the tick of Duration: "2.5s" gives 2.5 * 1e9 = 2500000000.
      // Rounding guards against a product that falls just below the whole number.
      return Duration(std::llround(std::stod(std::string(value.substr(0, value.size() - unit.size()))) * ns));
    }
  }
  ADD_FAILURE() << "no delay in " << line;
  return Duration::zero();
}

// A request for a script server path that may carry one "key=value" query.
HttpReq script_request(const std::string& path) {
  // "/seq/K/429?retry_after=10" is split into the path "/seq/K/429", the key "retry_after" and the
  // value "10". Without a "?" the position is npos and substr keeps the whole path. The query must
  // contain a "=", since the value is taken from the position after it.
  auto q = path.find('?');
  HttpReq req = new_request_from_configured_path(Method::Get, path.substr(0, q));
  if (q != std::string::npos) {
    std::string kv = path.substr(q + 1);
    auto eq = kv.find('=');
    req = add_request_params(std::move(req), kv.substr(0, eq), kv.substr(eq + 1));
  }
  return req;
}

std::string body(const HttpRes& res) { return std::string(res.body.begin(), res.body.end()); }

// Zero jitter makes the delays repeatable, and starting at 20 ms keeps the tests short. The factor
// keeps its default. `limit` is the number of retries through the back-off, so 3 allows four
// attempts when a status is retried.
RetryPolicy fast_policy(std::uint64_t limit = 3) {
  RetryPolicy p;
  p.limit = limit;
  p.initial = 20ms;
  p.max = 200ms;
  p.jitter = Duration::zero();
  return p;
}

struct ProtocolCase {
  const char* name;
  int which;  // 0 nginx h2, 1 nginx h1, 2 script without ALPN, 3 plain http
  HttpVersion want;
};

void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

class ProtocolChoice : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(ProtocolChoice, FollowsTheServersSelection) {
  const ProtocolCase& c = GetParam();
  // Only the first two cases use nginx; the other two must run without it.
  if (c.which < 2 && !testing::have_program("/usr/sbin/nginx")) FAIL() << "nginx is not installed";
  Server server = c.which == 0   ? testing::https_server(testing::nginx().h2)
                  : c.which == 1 ? testing::https_server(testing::nginx().h1)
                  : c.which == 2 ? testing::https_server(testing::script_server().none)
                                 : testing::http_server(testing::script_server().plain);
  // A new client has no pooled connection, so the dial and its log lines happen during the send
  // below.
  auto client = testing::make_client({.servers = {server}});
  ASSERT_TRUE(client) << client.error().message();
  // Marks the log after the client is built and before the send, so the text searched below starts
  // with this exchange.
  testing::LogCapture log;
  auto res = send(*client, c.which < 2 ? new_request(Method::Get, "/") : new_request(Method::Get, "/ok"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->version, c.want);
  EXPECT_EQ(body(*res), c.which < 2 ? "hello\n" : "ok");
  std::string text = log.text();
  // The request's debug form is built when its line is logged.
  EXPECT_NE(text.find("handing request to the HTTP library req=HttpReq { method: GET"), std::string::npos) << text;
  // Covers both servers that select no protocol: TLS without ALPN and plain TCP.
  if (c.which >= 2) {
    EXPECT_NE(text.find("defaulting to HTTP/1.1"), std::string::npos) << text;
  }
  if (c.which == 0) {
    EXPECT_NE(text.find("connecting to server using HTTP/2"), std::string::npos) << text;
  }
  if (c.which == 1) {
    EXPECT_NE(text.find("connecting to server using HTTP/1.1"), std::string::npos) << text;
  }
  if (c.which == 3) {
    EXPECT_NE(text.find("not upgrading to TLS"), std::string::npos) << text;
  }
}

// The names returned by the last argument become part of the test names, so they must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, ProtocolChoice,
                         ::testing::Values(ProtocolCase{"NginxH2", 0, HttpVersion::Http2},
                                           ProtocolCase{"NginxHttp11Only", 1, HttpVersion::Http11},
                                           ProtocolCase{"NoAlpn", 2, HttpVersion::Http11},
                                           ProtocolCase{"PlainHttp", 3, HttpVersion::Http11}),
                         [](const auto& i) { return std::string(i.param.name); });

class Reuse : public ::testing::TestWithParam<bool> {};

// Twenty requests sent one after another have to add twenty lines to nginx's log but a single new
// connection.
TEST_P(Reuse, OneHandshakeForManyRequests) {
  if (!testing::have_program("/usr/sbin/nginx")) FAIL() << "nginx is not installed";
  bool h2 = GetParam();
  Server server = testing::https_server(h2 ? testing::nginx().h2 : testing::nginx().h1);
  auto client = testing::make_client({.servers = {server}});
  ASSERT_TRUE(client);
  const std::size_t logged = testing::nginx_logged_requests();
  // The log also holds connections of earlier tests, so the test compares counts instead of
  // expecting 1. Passing `logged` makes the helper wait for at least the lines already seen.
  const std::size_t before = testing::nginx_connection_count(logged);
  for (int i = 0; i < 20; ++i) {
    auto res = send(*client, new_request(Method::Get, "/"));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
  }
  // Waits for all 20 new lines before counting. Counted earlier, a connection whose line was still
  // to come would be missed.
  EXPECT_EQ(testing::nginx_connection_count(logged + 20), before + 1);
}

INSTANTIATE_TEST_SUITE_P(All, Reuse, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Http2") : std::string("Http11"); });

TEST(ConcurrentSends, ShareOneHttp2Connection) {
  if (!testing::have_program("/usr/sbin/nginx")) FAIL() << "nginx is not installed";
  auto client = testing::make_client({.servers = {testing::https_server(testing::nginx().h2)}});
  ASSERT_TRUE(client);
  // The first request opens the connection; the others share it at once.
  const std::size_t logged = testing::nginx_logged_requests();
  ASSERT_TRUE(send(*client, new_request(Method::Get, "/")));
  // Taken after the first request has been logged, so the shared connection is already part of
  // this count.
  const std::size_t before = testing::nginx_connection_count(logged + 1);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto res = send(*client, new_request(Method::Get, "/"));
      // The threads only count successes, and the main thread asserts after joining them. The
      // counter is atomic because eight threads raise it.
      if (res && res->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // One opening request and eight concurrent ones make nine new lines, and the number of
  // connections must not have moved.
  EXPECT_EQ(testing::nginx_connection_count(logged + 9), before);
}

// HTTP/1.1 carries one exchange at a time; concurrent sends queue for the
// connection or dial their own.
struct Http11Case {
  const char* name;
  bool nginx;
  bool warm;  // the connection is pooled before the sends start
};

void PrintTo(const Http11Case& c, std::ostream* os) { *os << c.name; }

class ConcurrentHttp11 : public ::testing::TestWithParam<Http11Case> {};

TEST_P(ConcurrentHttp11, TenSendsAllComplete) {
  const Http11Case& c = GetParam();
  if (c.nginx && !testing::have_program("/usr/sbin/nginx")) FAIL() << "nginx is not installed";
  auto client = testing::make_client(
      {.servers = {testing::https_server(c.nginx ? testing::nginx().h1 : testing::script_server().h1)}});
  ASSERT_TRUE(client);
  // "/delay/100" answers 100 ms late, which holds each connection long enough for the ten sends to
  // overlap.
  auto request = [&c] { return c.nginx ? new_request(Method::Get, "/") : new_request(Method::Get, "/delay/100"); };
  const std::string want = c.nginx ? "hello\n" : "late";
  if (c.warm) {
    ASSERT_TRUE(send(*client, request()));
  }
  std::vector<std::future<SendResult>> sends;
  // All ten sends are started before the first result is awaited; waiting inside this loop would
  // run them one by one.
  for (int i = 0; i < 10; ++i) sends.push_back(send_async(*client, request()));
  for (auto& f : sends) {
    SendResult res = f.get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->version, HttpVersion::Http11);
    EXPECT_EQ(body(*res), want);
  }
  // One more request after the rush shows that the client's connections are still usable and that
  // no late answer is handed to the wrong request.
  auto after = send(*client, request());
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(body(*after), want);
}

INSTANTIATE_TEST_SUITE_P(All, ConcurrentHttp11,
                         ::testing::Values(Http11Case{"ScriptServerCold", false, false},
                                           Http11Case{"ScriptServerWarm", false, true},
                                           Http11Case{"NginxWarm", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ConcurrentHttp11, WaiterOutOfTimeLeavesTheSlowExchangeAlone) {
  auto client = testing::make_client({.servers = {testing::https_server(testing::script_server().h1)}});
  ASSERT_TRUE(client);
  // A first exchange opens the pooled connection, checking its chain (the
  // root store is parsed then), before anything is timed.
  ASSERT_TRUE(send(*client, new_request(Method::Get, "/ok")));
  // The budget of 20 s is far above the 6 s delay, so this send can fail only if the waiter
  // disturbs it.
  auto slow = send_async(*client, new_request(Method::Get, "/delay/6000"), 20s);
  std::this_thread::sleep_for(500ms);  // the slow send holds the pooled connection
  auto start = std::chrono::steady_clock::now();
  // About 5.5 s of the slow exchange are left at this point. With a budget of 500 ms the waiter
  // has to give up long before the connection is free, and the bound of 3 s below lies between the
  // two.
  auto waiter = send(*client, new_request(Method::Get, "/ok"), 500ms);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(waiter) << "the waiter had a connection of its own";
  EXPECT_EQ(waiter.error().text(), "error during transmission: timed out");
  // Its budget ended the wait: one that waited for the slow exchange would
  // take the five seconds and more that it still has to go.
  EXPECT_LT(waited, 3s);
  // The waiter's timeout must not have closed the connection it was queued for, so the slow answer
  // still arrives whole.
  SendResult first = slow.get();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(body(*first), "late");
}

// Statuses that the loop answers by waiting and trying again.
struct RetryCase {
  const char* name;
  Method method;
  std::string path;  // on the script server
  std::uint64_t limit;
  Duration budget;
  int want_status;
  int want_attempts;
  int want_backoff_events;
  bool want_exhausted_event;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryAfterStatus : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryAfterStatus, AttemptsAndEvents) {
  const RetryCase& c = GetParam();
  static int serial = 0;
  // Name, serial number and process id make the key unique, so the server's hit counter for it
  // starts from nothing even when a case is repeated.
  std::string key = std::string(c.name) + std::to_string(++serial) + std::to_string(getpid());
  std::string path = c.path;
  // "/seq/KEY/503,200" becomes "/seq/" followed by the unique key and the list of statuses, one
  // for each attempt.
  if (auto p = path.find("KEY"); p != std::string::npos) path.replace(p, 3, key);
  auto client = testing::make_client(
      {.servers = {testing::https_server(testing::script_server().h1)}, .policy = fast_policy(c.limit)});
  ASSERT_TRUE(client);
  testing::LogCapture log;
  HttpReq req = script_request(path);
  // script_request builds a GET, so the method of the case is set afterwards.
  req.method = c.method;
  auto res = send(*client, std::move(req), c.budget);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, c.want_status);
  // Asks the server how often it saw the key. That count is independent of the client's log, which
  // is checked separately below.
  EXPECT_EQ(testing::script_get("/hits/" + key), std::to_string(c.want_attempts));
  std::string text = log.text();
  EXPECT_EQ(count(text, "backing off before retrying request"), static_cast<std::size_t>(c.want_backoff_events))
      << text;
  EXPECT_EQ(count(text, "returning response: retry delay exhausts request budget"), c.want_exhausted_event ? 1u : 0u)
      << text;
}

// FourServerErrors shows the limit: one attempt and three retries, with the 500 handed back as an
// answer at the end. RetryAfterBeyondBudget asks for 10 s out of a budget of 3 s, so it returns
// the 429 at once. RetryAfterOverflow asks for 2^64 - 1 seconds, the largest 64-bit value, which
// must count as beyond the budget and not wrap round to a short wait.
INSTANTIATE_TEST_SUITE_P(
    All, RetryAfterStatus,
    ::testing::Values(
        RetryCase{"ServerErrorThenSuccess", Method::Get, "/seq/KEY/503,200", 3, 30s, 200, 2, 1, false},
        RetryCase{"FourServerErrors", Method::Get, "/seq/KEY/500", 3, 30s, 500, 4, 3, false},
        RetryCase{"BadGatewayThenSuccess", Method::Get, "/seq/KEY/502,200", 3, 30s, 200, 2, 1, false},
        RetryCase{"NoBackoffLeft", Method::Get, "/seq/KEY/502", 0, 30s, 502, 1, 0, false},
        RetryCase{"RetryAfterBeyondBudget", Method::Get, "/seq/KEY/429?retry_after=10", 3, 3s, 429, 1, 0, true},
        RetryCase{"RetryAfterOverflow", Method::Get, "/seq/KEY/429?retry_after=18446744073709551615", 3, 30s, 429, 1, 0,
                  true},
        RetryCase{"NotFoundOnce", Method::Get, "/seq/KEY/404", 3, 30s, 404, 1, 0, false},
        // A write's 5xx may follow a change the service made: handed back after one attempt.
        RetryCase{"PostBadGatewayOnce", Method::Post, "/seq/KEY/502,200", 3, 30s, 502, 1, 0, false},
        RetryCase{"PutServerErrorOnce", Method::Put, "/seq/KEY/500,200", 3, 30s, 500, 1, 0, false},
        RetryCase{"DeleteGatewayTimeoutOnce", Method::Delete, "/seq/KEY/504,200", 3, 30s, 504, 1, 0, false},
        // 503 and 429 come before the service acts: a write backs off and goes again.
        RetryCase{"PostUnavailableThenSuccess", Method::Post, "/seq/KEY/503,200", 3, 30s, 200, 2, 1, false},
        RetryCase{"PatchTooManyThenSuccess", Method::Patch, "/seq/KEY/429,200", 3, 30s, 200, 2, 1, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(RetryAfterStatus, DefaultPolicyWaitsBetweenOneAndFourSeconds) {
  // No policy is given, so this client runs with the defaults, unlike the cases above.
  auto client = testing::make_client({.servers = {testing::https_server(testing::script_server().h2)}});
  ASSERT_TRUE(client);
  std::string key = "default" + std::to_string(getpid());
  testing::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  auto res = send(*client, new_request_from_configured_path(Method::Get, "/seq/" + key + "/503,200"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // Held in a named string for the rest of the test, because `backoff` and `next` are views into
  // it.
  const std::string text = log.text();
  const std::string_view backoff = line_with(text, "backing off before retrying request status=503 delay=");
  ASSERT_FALSE(backoff.empty()) << text;
  // The delay it chose: the first of the default back-off, 1 s and a random
  // part below 3 s.
  const Duration delay = logged_delay(backoff);
  EXPECT_GE(delay, 1s) << backoff;
  EXPECT_LT(delay, 4s) << backoff;
  // The time measured round the whole send includes the wait, so it can't be shorter than the
  // delay that was logged.
  EXPECT_GE(elapsed, delay);
  // It waited that delay and not some other: the next attempt starts after
  // it, well before twice as long has passed. The stamps leave out the time
  // the two exchanges took.
  const std::string_view next =
      line_with(text, "attempting connection", static_cast<std::size_t>(backoff.data() - text.data()));
  // The search began at the back-off line's own offset in the text. From the start of the log it
  // would have found the first attempt, which was logged before the wait.
  ASSERT_FALSE(next.empty()) << text;
  EXPECT_LT(logged_at(next) - logged_at(backoff), 2 * delay) << backoff << "\n" << next;
}

TEST(RetryAfterStatus, HonoursRetryAfterAboveTheBackoff) {
  auto client =
      testing::make_client({.servers = {testing::https_server(testing::script_server().h1)}, .policy = fast_policy()});
  ASSERT_TRUE(client);
  std::string key = "after" + std::to_string(getpid());
  testing::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  auto res = send(*client, script_request("/seq/" + key + "/429,200?retry_after=1"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The policy's first delay would be 20 ms, so "1s" shows that the server's larger value was used
  // as it stands. The space after it closes the field, so a longer value can't match.
  EXPECT_NE(log.text().find("backing off before retrying request status=429 delay=1s "), std::string::npos)
      << log.text();
  EXPECT_GE(elapsed, 1s);
}

struct FailureCase {
  const char* name;
  bool http2;
  Method method;
  std::string path;
  // Written into the request's marker of the same name, replacing what the request builder put
  // there.
  std::uint8_t idempotent;
  Duration budget;
  std::string want_text;
  TransportError::Variant want_variant;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TransportFailure : public ::testing::TestWithParam<FailureCase> {};

// Checks the text and the variant of the error, and that the send ended within twice its budget.
// For the 3 s cases that bound is 6 s, far from the 30 s the answer would take.
TEST_P(TransportFailure, IsReported) {
  const FailureCase& c = GetParam();
  auto ports = testing::script_server();
  auto client = testing::make_client({.servers = {testing::https_server(c.http2 ? ports.h2 : ports.h1)}});
  ASSERT_TRUE(client);
  HttpReq req = new_request_from_configured_path(c.method, c.path);
  req.idempotent = c.idempotent;
  auto start = std::chrono::steady_clock::now();
  auto res = send(*client, std::move(req), c.budget);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), c.want_text);
  EXPECT_EQ(res.error().variant(), c.want_variant);
  // The budget ends the send: a slow answer comes 30 s late, a stalled
  // connection never answers.
  EXPECT_LT(elapsed, 2 * c.budget);
}

// The cut POSTs end as Irrecoverable, since the server may have acted on them before the
// connection broke. The other cases run out of time and report TcpSend. The stalled GET allows
// further attempts, yet its 2 s still bound the whole send.
INSTANTIATE_TEST_SUITE_P(
    All, TransportFailure,
    ::testing::Values(FailureCase{"CutMidBodyHttp11", false, Method::Post, "/cut", 0, 10s,
                                  "failed to send request: connection closed before message completed",
                                  TransportError::Variant::Irrecoverable},
                      FailureCase{"CutMidBodyHttp2", true, Method::Post, "/cut", 0, 10s,
                                  "failed to send request: connection closed before message completed",
                                  TransportError::Variant::Irrecoverable},
                      FailureCase{"SlowAnswerHttp11", false, Method::Get, "/delay/30000", 0, 3s,
                                  "error during transmission: timed out", TransportError::Variant::TcpSend},
                      FailureCase{"SlowAnswerHttp2", true, Method::Get, "/delay/30000", 0, 3s,
                                  "error during transmission: timed out", TransportError::Variant::TcpSend},
                      FailureCase{"StalledIdempotentUntilBudgetSpent", false, Method::Get, "/stall", 1, 2s,
                                  "error during transmission: timed out", TransportError::Variant::TcpSend}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TransportFailure, SpentBudgetMakesNoConnection) {
  auto client = testing::make_client({.servers = {testing::https_server(testing::script_server().h1)}});
  ASSERT_TRUE(client);
  // Read from the client's own log: the server's connection count also takes
  // the harness's late probes of its ports on a loaded machine.
  testing::LogCapture log;
  // This budget began 1 s ago and is 1 s long, so nothing is left when the loop starts. It is
  // built by hand because the send() helper starts its budget at the moment of the call.
  auto res = testing::runtime().block_on(
      send_with_retries(new_request(Method::Get, "/ok"), *client, Budget{runtime_now() - 1'000'000'000, 1s}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "error during transmission: timed out");
  // Both log lines must be absent: the loop has to notice the spent budget before it dials and
  // before it hands over the request.
  EXPECT_EQ(count(log.text(), "attempting connection"), 0u) << log.text();
  EXPECT_EQ(count(log.text(), "sending request"), 0u) << log.text();
}

TEST(TransportFailure, RefusedServerEndsWithNoServersOfTheSecondGroup) {
  // The port has no listener, so the dial itself is refused and no TLS or HTTP step is reached.
  auto client = testing::make_client({.servers = {testing::https_server(testing::free_port())}});
  ASSERT_TRUE(client);
  testing::LogCapture log;
  auto res = send(*client, new_request(Method::Get, "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "failed to send request: no servers available");
  std::string text = log.text();
  // One retry of the dial after the refused connection, then no more.
  EXPECT_EQ(count(text, "attempting to connect to Server"), 2u) << text;
  // The two dials counted above are one attempt and one retry, so a single line may announce a
  // retry. A second one would mean that the dial goes on past its bound.
  EXPECT_EQ(count(text, ", retrying"), 1u) << text;
}

TEST(TransportFailure, GoAwayIsRetriedWhateverTheMethod) {
  auto client = testing::make_client({.servers = {testing::https_server(testing::script_server().h2)}});
  ASSERT_TRUE(client);
  testing::LogCapture log;
  HttpReq req = new_request(Method::Post, "/goaway");
  // With a POST and this marker at 0, neither method nor marker allows a resend; what allows it is
  // that the server did not process the request.
  req.idempotent = 0;
  auto res = send(*client, std::move(req), 3s);
  ASSERT_FALSE(res);
  // The server sends GOAWAY on each attempt, so the send fails in the end. Only the first resend
  // is required here; the exact number of attempts is checked in ResendsBounded.
  EXPECT_GE(count(log.text(), "retrying request the server did not process now"), 1u);
}

// One failed attempt, then an answer: what is sent again, and on which connection.
struct AgainCase {
  const char* name;
  bool http2;
  Method method;
  std::string first;  // the first attempt's fate on the script server
  bool want_answer;
  int want_attempts;
  std::string want_text;  // of the failure, when there is no answer
};

void PrintTo(const AgainCase& c, std::ostream* os) { *os << c.name; }

class SentAgain : public ::testing::TestWithParam<AgainCase> {};

TEST_P(SentAgain, AfterOneFailedAttempt) {
  const AgainCase& c = GetParam();
  static int serial = 0;
  std::string key = std::string(c.name) + std::to_string(++serial) + std::to_string(getpid());
  auto ports = testing::script_server();
  auto client = testing::make_client({.servers = {testing::https_server(c.http2 ? ports.h2 : ports.h1)}});
  ASSERT_TRUE(client);
  // The fate of the case is followed by 200, as in "/seq/KEY/cut,200", so any second attempt would
  // succeed. A failure thus proves that no second attempt was made.
  HttpReq req = new_request_from_configured_path(c.method, "/seq/" + key + "/" + c.first + ",200");
  auto res = send(*client, std::move(req), 20s);
  if (c.want_answer) {
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(body(*res), "seq body");
  } else {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), c.want_text);
  }
  // The count comes from the server, so it catches a resend even where the caller was handed an
  // error.
  EXPECT_EQ(testing::script_get("/hits/" + key), std::to_string(c.want_attempts));
}

const std::string kLost = "failed to send request: connection closed before message completed";
// 67108864 bytes are 64 * 1024 * 1024, or 64 MiB. The same text is expected whether the length is
// declared up front or the body simply never ends.
const std::string kTooLarge = "failed to send request: Response body of more than 67108864 bytes";
const std::string kResetInternal =
    "failed to send request: http2 error: stream reset with error code 2 (INTERNAL_ERROR)";

// The cases follow from what the server may have done. A lost connection or a reset stream sends a
// GET again but not a POST. A refused stream, or one above the GOAWAY's last stream, was not
// processed, so a POST goes again too. A body over the limit is final even for a GET.
INSTANTIATE_TEST_SUITE_P(
    All, SentAgain,
    ::testing::Values(AgainCase{"GetCutHttp2", true, Method::Get, "cut", true, 2, ""},
                      AgainCase{"GetCutHttp11", false, Method::Get, "cut", true, 2, ""},
                      AgainCase{"PostCutHttp2", true, Method::Post, "cut", false, 1, kLost},
                      AgainCase{"PostCutHttp11", false, Method::Post, "cut", false, 1, kLost},
                      AgainCase{"PostRefusedStream", true, Method::Post, "refuse", true, 2, ""},
                      AgainCase{"PostAboveGoAway", true, Method::Post, "goaway", true, 2, ""},
                      AgainCase{"GetDeclaredTooLargeHttp2", true, Method::Get, "big", false, 1, kTooLarge},
                      AgainCase{"GetDeclaredTooLargeHttp11", false, Method::Get, "big", false, 1, kTooLarge},
                      AgainCase{"GetEndlessHttp2", true, Method::Get, "endless", false, 1, kTooLarge},
                      AgainCase{"GetEndlessHttp11", false, Method::Get, "endless", false, 1, kTooLarge},
                      // A reset stream: a GET goes again whatever the code, a write does not.
                      AgainCase{"GetResetInternalErrorHttp2", true, Method::Get, "reset2", true, 2, ""},
                      AgainCase{"GetResetCancelHttp2", true, Method::Get, "reset8", true, 2, ""},
                      AgainCase{"GetResetAfterItsHeadHttp2", true, Method::Get, "headreset2", true, 2, ""},
                      AgainCase{"PostResetInternalErrorHttp2", true, Method::Post, "reset2", false, 1, kResetInternal},
                      // Above the last stream of a GOAWAY that came after the stream's head.
                      AgainCase{"PostAboveGoAwayAfterItsHead", true, Method::Post, "headgoaway", true, 2, ""},
                      AgainCase{"GetAboveGoAwayAfterItsHead", true, Method::Get, "headgoaway", true, 2, ""}),
    [](const auto& i) { return std::string(i.param.name); });

// Failures that go again at once, on every attempt or on the first few: twice
// at once, then each through the back-off until it says stop.
struct BoundCase {
  const char* name;
  bool http2;
  Method method;
  std::string fates;  // of the attempts on the script server; the last repeats
  std::uint64_t limit;
  Duration initial;  // the back-off's first delay
  bool want_answer;
  int want_attempts;
  int want_backoff_events;
  bool want_exhausted_event;
  std::string want_text;  // of the failure, when there is no answer
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class ResendsBounded : public ::testing::TestWithParam<BoundCase> {};

TEST_P(ResendsBounded, AttemptsAndEvents) {
  const BoundCase& c = GetParam();
  static int serial = 0;
  std::string key = std::string(c.name) + std::to_string(++serial) + std::to_string(getpid());
  auto ports = testing::script_server();
  RetryPolicy policy = fast_policy(c.limit);
  policy.initial = c.initial;
  // fast_policy caps delays at 200 ms. The cap is raised with `initial`, or the 10 s of
  // DelayBeyondTheBudget would be cut to 200 ms and fit into the 5 s budget.
  policy.max = std::max(policy.max, c.initial);
  auto client =
      testing::make_client({.servers = {testing::https_server(c.http2 ? ports.h2 : ports.h1)}, .policy = policy});
  ASSERT_TRUE(client);
  testing::LogCapture log;
  auto res = send(*client, new_request_from_configured_path(c.method, "/seq/" + key + "/" + c.fates), 5s);
  if (c.want_answer) {
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
  } else {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), c.want_text);
  }
  EXPECT_EQ(testing::script_get("/hits/" + key), std::to_string(c.want_attempts));
  std::string text = log.text();
  // The trailing "error=" picks out back-offs after a failure; those after an answer are logged
  // with "status=" in its place.
  EXPECT_EQ(count(text, "backing off before retrying request error="), static_cast<std::size_t>(c.want_backoff_events))
      << text;
  // Tells apart the two ways to stop: a delay that no longer fits the budget leaves this line,
  // while a used-up limit does not.
  EXPECT_EQ(count(text, "returning failure: retry delay exhausts request budget"), c.want_exhausted_event ? 1u : 0u)
      << text;
}

const std::string kRefused = "error during transmission: connection reset by peer";

// With a limit of 3, failing every time gives 1 + 2 + 3 = 6 attempts. Three cuts and then an
// answer give 1 + 2 + 1 = 4, so one back-off. A limit of 0 still leaves the two immediate resends,
// hence 3 attempts. DelayBeyondTheBudget also stops at 3, because its first delay of 10 s exceeds
// the 5 s budget.
INSTANTIATE_TEST_SUITE_P(
    All, ResendsBounded,
    ::testing::Values(
        BoundCase{"GetCutEveryTimeHttp2", true, Method::Get, "cut", 3, 20ms, false, 6, 3, false, kLost},
        BoundCase{"GetCutEveryTimeHttp11", false, Method::Get, "cut", 3, 20ms, false, 6, 3, false, kLost},
        BoundCase{"PostRefusedEveryTime", true, Method::Post, "refuse", 3, 20ms, false, 6, 3, false, kRefused},
        BoundCase{"PostAboveGoAwayEveryTime", true, Method::Post, "goaway", 3, 20ms, false, 6, 3, false, kRefused},
        BoundCase{"GetResetEveryTime", true, Method::Get, "reset2", 3, 20ms, false, 6, 3, false, kResetInternal},
        BoundCase{"GetCutTwiceThenAnswered", true, Method::Get, "cut,cut,200", 3, 20ms, true, 3, 0, false, ""},
        BoundCase{"GetCutThriceThenAnswered", false, Method::Get, "cut,cut,cut,200", 3, 20ms, true, 4, 1, false, ""},
        BoundCase{"PostRefusedThriceThenAnswered", true, Method::Post, "refuse,refuse,refuse,200", 3, 20ms, true, 4, 1,
                  false, ""},
        BoundCase{"NoBackoffLeft", true, Method::Get, "cut", 0, 20ms, false, 3, 0, false, kLost},
        BoundCase{"DelayBeyondTheBudget", false, Method::Get, "cut", 3, 10s, false, 3, 0, true, kLost}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(TransportFailure, CancelledIsRetriedWhateverTheIdempotentMarker) {
  auto client = testing::make_client({.servers = {testing::https_server(testing::script_server().h1)}});
  ASSERT_TRUE(client);
  // A first exchange opens the pooled connection (and parses the root store
  // for its chain) before anything is timed. The next send holds the
  // connection until the server cuts it; the one after waits for it, finds
  // it retired and is sent again elsewhere.
  ASSERT_TRUE(send(*client, new_request(Method::Get, "/ok")));
  // Occupies the pooled connection. It runs on its own thread, since the next request has to be
  // sent while this one is still waiting.
  auto cut = send_async(*client, new_request(Method::Get, "/slowcut/800"), 10s);
  // Long enough for the cut request to be on the connection, and well short of the 800 ms after
  // which the server cuts it.
  std::this_thread::sleep_for(300ms);
  // Marked after the first two sends have started, so the opening exchange stays out of the text
  // searched below.
  testing::LogCapture log;
  HttpReq req = new_request(Method::Get, "/ok");
  // The marker at 0 shows that the resend does not depend on it: the request never reached the
  // wire, so sending it again can't repeat anything.
  req.idempotent = 0;
  auto res = send(*client, std::move(req), 10s);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(body(*res), "ok");
  std::string text = log.text();
  EXPECT_EQ(count(text,
                  "retrying cancelled transport request now error=a task was cancelled before sending to "
                  "the wire: HTTP/1 exchange was abandoned"),
            1u)
      << text;
  // Waits for the other send, which must end in a failure of its own. The waiter's success does
  // not rescue it.
  EXPECT_FALSE(cut.get());
}

TEST(SendRequest, CallersTimerWins) {
  auto client = testing::make_client({.servers = {testing::https_server(testing::script_server().h2)}});
  ASSERT_TRUE(client);
  auto start = std::chrono::steady_clock::now();
  // Two limits run here: the caller's deadline in 300 ms and a budget of 60 s. The earlier one is
  // the caller's, and it must surface as SendTimedOut, a separate alternative of the error, not as
  // a transport failure.
  auto res = testing::runtime().block_on(send_request(std::chrono::steady_clock::now() + 300ms,
                                                      new_request(Method::Get, "/delay/30000"), *client,
                                                      Budget::starting_now(60s)));
  ASSERT_FALSE(res);
  EXPECT_TRUE(std::holds_alternative<SendTimedOut>(res.error()));
  // The answer would come after 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(ClientHeaders, ReachTheServerInOrder) {
  auto client = testing::make_client({.servers = {testing::https_server(testing::script_server().h1)}});
  ASSERT_TRUE(client);
  // Adds a header of the request's own, so that its place relative to the client's headers can be
  // checked.
  auto res = send(*client, add_request_header(new_request(Method::Get, "/echo"), header::Free{"x-one", "1"}));
  ASSERT_TRUE(res) << res.error().text();
  std::string text = body(*res);
  // The port is part of the expected host value because it is not the default port of https.
  std::string host = "[\"host\", \"127.0.0.1:" + std::to_string(testing::script_server().h1) + "\"]";
  for (const std::string& want :
       {host, std::string("[\"x-one\", \"1\"]"), std::string("[\"x-qz-appversion\", \"linux-kivo@2.8.1\"]"),
        std::string("[\"x-qz-sdk-versions\", \"cli@1.2.3,tavik@7.0.0\"]"), std::string("[\"priority\", \"u=4\"]")}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
  // Both names were found above, so the positions are real ones. The request's own header has to
  // come before those the client adds.
  EXPECT_LT(text.find("x-one"), text.find("x-qz-appversion"));
}

TEST(Pins, PinnedKeyIsAcceptedWithoutAnyTrustedRoot) {
  auto pins = TlsPinSet::from_base64(std::vector<std::string_view>{testing::pki().spki_pin});
  ASSERT_TRUE(pins);
  auto client = testing::make_client(
      {.servers = {testing::https_server(testing::script_server().h1)}, .api_pins = *pins, .trust_test_ca = false});
  ASSERT_TRUE(client);
  auto res = send(*client, new_request(Method::Get, "/ok"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
}

TEST(Pins, OtherKeyIsRefused) {
  auto pins = TlsPinSet::from_base64(std::vector<std::string_view>{"zfMs9UZecPt6FczvxD7KMi2T5txwEpjhZajAspf07EY="});
  ASSERT_TRUE(pins);
  // The test authority stays trusted by default here. The chain would pass on its own, so the
  // refusal must come from the pin.
  auto client =
      testing::make_client({.servers = {testing::https_server(testing::script_server().h1)}, .api_pins = *pins});
  ASSERT_TRUE(client);
  testing::LogCapture log;
  auto res = send(*client, new_request(Method::Get, "/ok"));
  ASSERT_FALSE(res);
  // The send reports its own error to the caller; the reason for the refusal is looked up in the
  // log.
  EXPECT_NE(log.text().find("failed to upgrader ostrel host 127.0.0.1 err=TcpConnect(InvalidData)"), std::string::npos)
      << log.text();
}

TEST(Pins, UntrustedChainIsRefusedWithoutPins) {
  auto client =
      testing::make_client({.servers = {testing::https_server(testing::script_server().h1)}, .trust_test_ca = false});
  ASSERT_TRUE(client);
  testing::LogCapture log;
  ASSERT_FALSE(send(*client, new_request(Method::Get, "/ok")));
  EXPECT_NE(log.text().find("err=TcpConnect(InvalidData)"), std::string::npos) << log.text();
}

ProxySetting fixed_proxy(const std::string& url) {
  // The parse result is dereferenced unchecked, so `url` must be a valid endpoint address.
  return ProxySetting{ProxySetting::Fixed{*parse_endpoint_url(url), ProxyScope::All}};
}

TEST(Proxy, TunnelsToTheServer) {
  if (!testing::have_program("/usr/bin/tinyproxy")) FAIL() << "tinyproxy is not installed";
  int proxy = testing::tinyproxy(false);
  auto client = testing::make_client({.servers = {testing::https_server(testing::script_server().h2)},
                                      .proxies = {fixed_proxy("http://127.0.0.1:" + std::to_string(proxy))}});
  ASSERT_TRUE(client);
  testing::LogCapture log;
  auto res = send(*client, new_request(Method::Get, "/ok"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // HTTP/2 is chosen by ALPN in the handshake with the server itself, so this shows that TLS runs
  // end to end through the tunnel.
  EXPECT_EQ(res->version, HttpVersion::Http2);
  std::string text = log.text();
  // The answer alone would look the same over a direct connection; these log lines prove the
  // route.
  EXPECT_NE(text.find("socket tunneled to 127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("socket connected to server via proxy name=127.0.0.1"), std::string::npos) << text;
}

TEST(Proxy, HttpsProxyIsVerifiedAndTunnels) {
  if (!testing::have_program("/usr/bin/tinyproxy") || !testing::have_program("/usr/bin/stunnel4")) {
    FAIL() << "tinyproxy or stunnel4 is not installed";
  }
  // Builds a chain of two proxies' worth of hops: the client speaks TLS to stunnel, which passes
  // the decrypted bytes to tinyproxy, and that opens the tunnel to the script server. The server's
  // own TLS then runs inside the TLS to stunnel.
  int tls_proxy = testing::stunnel(testing::tinyproxy(false));
  auto client = testing::make_client({.servers = {testing::https_server(testing::script_server().h1)},
                                      .proxies = {fixed_proxy("https://127.0.0.1:" + std::to_string(tls_proxy))}});
  ASSERT_TRUE(client);
  auto res = send(*client, new_request(Method::Get, "/ok"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(body(*res), "ok");
}

struct Ipv6Case {
  const char* name;
  bool h2;
  bool via_proxy;
};

void PrintTo(const Ipv6Case& c, std::ostream* os) { *os << c.name; }

class Ipv6Loopback : public ::testing::TestWithParam<Ipv6Case> {};

// A server named by an IPv6 literal: looked up and dialed as the bare
// address, its certificate checked for that address, no server name sent,
// and the bracketed address with the port as the authority (and as the
// tunnel target through a proxy).
TEST_P(Ipv6Loopback, ReachesTheServerByItsAddress) {
  const Ipv6Case& c = GetParam();
  const testing::ScriptPorts& ports = testing::script_server();
  // A machine without ::1 skips the test, because that is a property of the machine. A program
  // that is not installed counts as a failure instead.
  if (ports.h2_v6 == 0) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
  if (c.via_proxy && !testing::have_program("/usr/bin/tinyproxy")) FAIL() << "tinyproxy is not installed";
  int port = c.h2 ? ports.h2_v6 : ports.h1_v6;
  // Goes through the address parser and not https_server(), so the handling of the brackets in
  // "[::1]" is tested as well.
  auto server = parse_endpoint_url("https://[::1]:" + std::to_string(port) + "/");
  ASSERT_TRUE(server) << server.error().message();
  ClientOptions options{.servers = {*server}};
  // The proxy itself is reached over IPv4; only the tunnel's target is the IPv6 address.
  if (c.via_proxy) options.proxies = {fixed_proxy("http://127.0.0.1:" + std::to_string(testing::tinyproxy(false)))};
  auto client = testing::make_client(std::move(options));
  ASSERT_TRUE(client);
  testing::LogCapture log;
  auto res = send(*client, new_request(Method::Get, "/echo"));
  ASSERT_TRUE(res) << res.error().text() << "\n" << log.text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->version, c.h2 ? HttpVersion::Http2 : HttpVersion::Http11);
  std::string text = body(*res);
  // The echoed authority must keep the brackets: without them the port could not be told from the
  // last group of the address.
  std::string authority = "\"authority\": \"[::1]:" + std::to_string(port) + "\"";
  EXPECT_NE(text.find(authority), std::string::npos) << text;
  // The server name extension of TLS carries DNS names and not address literals, so the server
  // must have seen none.
  EXPECT_NE(text.find("\"sni\": null"), std::string::npos) << text;
  std::string logged = log.text();
  if (c.via_proxy) {
    EXPECT_NE(logged.find("socket tunneled to [::1]"), std::string::npos) << logged;
  } else {
    // The log shows the address without brackets, in the form used for dialing, unlike the tunnel
    // line above.
    EXPECT_NE(logged.find("connecting to (::1, ::1) directly"), std::string::npos) << logged;
  }
}

INSTANTIATE_TEST_SUITE_P(All, Ipv6Loopback,
                         ::testing::Values(Ipv6Case{"Http2", true, false}, Ipv6Case{"Http11", false, false},
                                           Ipv6Case{"Http2ViaProxy", true, true}),
                         [](const auto& i) { return std::string(i.param.name); });

struct ProxyRefusal {
  const char* name;
  bool auth;  // tinyproxy asking for credentials; else nothing listens
};

void PrintTo(const ProxyRefusal& c, std::ostream* os) { *os << c.name; }

class ProxyFailure : public ::testing::TestWithParam<ProxyRefusal> {};

TEST_P(ProxyFailure, NeverFallsBackToDirect) {
  if (!testing::have_program("/usr/bin/tinyproxy")) FAIL() << "tinyproxy is not installed";
  // Gives two ways to fail: a live proxy that refuses the tunnel, and a port where nothing
  // listens. Both must end in the same logged error.
  int proxy = GetParam().auth ? testing::tinyproxy(true) : testing::free_port();
  auto client = testing::make_client({.servers = {testing::https_server(testing::script_server().h1)},
                                      .proxies = {fixed_proxy("http://127.0.0.1:" + std::to_string(proxy))}});
  ASSERT_TRUE(client);
  testing::LogCapture log;
  auto res = send(*client, new_request(Method::Get, "/ok"));
  ASSERT_FALSE(res);
  std::string text = log.text();
  EXPECT_NE(text.find("failed to dial server via proxy err=Irrecoverable(Error { kind: Connect, src: "
                      "Some(\"failing to connect to proxy\") })"),
            std::string::npos)
      << text;
  // The script server is up and would have answered, so a direct dial would have succeeded. The
  // absence of this line shows that none was tried.
  EXPECT_EQ(text.find("connecting to Server"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(All, ProxyFailure,
                         ::testing::Values(ProxyRefusal{"AuthenticationRequired", true},
                                           ProxyRefusal{"DeadProxy", false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Builder, RefusesAMissingRandomSource) {
  auto app = parse_app_version("linux-kivo@2.8.1");
  // secure_random() is deliberately not called on this builder, and build_client has to report
  // that.
  BaseBuilder builder(Env::custom(std::make_shared<StaticServersEnv>(std::vector<Server>{})), *app, "ua",
                      testing::runtime().executor());
  auto client = build_client(std::move(builder));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "other error: missing crypto safe prng");
}

TEST(Builder, RefusesAnOversizedSdkHeader) {
  auto app = parse_app_version("linux-kivo@2.8.1");
  BaseBuilder builder(Env::custom(std::make_shared<StaticServersEnv>(std::vector<Server>{})), *app, "ua",
                      testing::runtime().executor());
  // Supplied so that the header's length is the one thing left to refuse.
  builder.secure_random(os_secure_random());
  for (int i = 0; i < 40; ++i) builder.register_sdk(*sdk_version_new("component-" + std::to_string(i), "1.2.3"));
  auto client = build_client(std::move(builder));
  ASSERT_FALSE(client);
  EXPECT_EQ(api_error_kind(client.error()), ErrorKind::Other);
  EXPECT_EQ(client.error().message(), "other error: x-qz-sdk-versions exceeds 512 bytes");
}

TEST(Builder, RefusesABadRetryPolicy) {
  struct Case {
    RetryPolicy policy;
    std::string want;
  };
  // Starts from the default policy and changes one field, so each refusal can be traced to that
  // field.
  auto with = [](auto change) {
    RetryPolicy p;
    change(p);
    return p;
  };
  // Infinity passes a plain ">= 0" test, so it needs a check of its own. Duration(-1) is a single
  // tick below zero, the smallest negative value there is.
  const Case cases[] = {
      {with([](RetryPolicy& p) { p.factor = -0.5; }), "other error: the back-off factor must be a finite number >= 0"},
      {with([](RetryPolicy& p) { p.factor = std::numeric_limits<double>::infinity(); }),
       "other error: the back-off factor must be a finite number >= 0"},
      {with([](RetryPolicy& p) { p.initial = Duration(-1); }), "other error: back-off durations must not be negative"},
      {with([](RetryPolicy& p) { p.jitter = -1s; }), "other error: back-off durations must not be negative"},
  };
  for (const Case& c : cases) {
    auto client =
        testing::make_client({.servers = {testing::https_server(testing::script_server().h1)}, .policy = c.policy});
    ASSERT_FALSE(client) << c.want;
    EXPECT_EQ(api_error_kind(client.error()), ErrorKind::Other);
    EXPECT_EQ(client.error().message(), c.want);
  }
  // A limit of 0 is valid and means no retries through the back-off, so the builder must accept
  // it.
  EXPECT_TRUE(testing::make_client(
      {.servers = {testing::https_server(testing::script_server().h1)}, .policy = fast_policy(0)}));
}

TEST(Builder, CopiesShareTheConnections) {
  if (!testing::have_program("/usr/sbin/nginx")) FAIL() << "nginx is not installed";
  auto client = testing::make_client({.servers = {testing::https_server(testing::nginx().h2)}});
  ASSERT_TRUE(client);
  const std::size_t logged = testing::nginx_logged_requests();
  ASSERT_TRUE(send(*client, new_request(Method::Get, "/")));
  // Counted after the first request has been logged, so the original client's connection is
  // already included.
  const std::size_t before = testing::nginx_connection_count(logged + 1);
  Client copy = clone_client(*client);
  ASSERT_TRUE(send(copy, new_request(Method::Get, "/")));
  // The copy's request is the second new line. An unchanged count means it travelled over the
  // connection that the original had opened.
  EXPECT_EQ(testing::nginx_connection_count(logged + 2), before);
}

}  // namespace
}  // namespace tavik
