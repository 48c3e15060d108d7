// The connector and the HTTP connections below the send loop: exclusive
// HTTP/1.1 exchanges, HTTP/2 keep-alive, the protocol choice, TLS server
// names, time limits.
#include <gtest/gtest.h>

#include <chrono>

#include "internal.h"
#include "tavik/error.h"
#include "transport/http_conn.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using detail::Attempt;
using detail::Connection;

Attempt<Connection> dial(const detail::Settings& settings, Server server) {
  return testing::run_on_strand(detail::connect_to_server(settings, testing::api_target(*settings), server));
}

HttpReq bound(const Connection& conn, std::string_view path) {
  HttpReq req = new_request_from_configured_path(Method::Get, path);
  bind_request(req, conn.base_url);
  return req;
}

TEST(Http1Exchange, SecondRequestIsBusyWhileTheFirstBodyIsUnread) {
  auto settings = testing::test_settings();
  auto conn = dial(settings, testing::https_server(testing::script_server().h1));
  ASSERT_TRUE(conn) << conn.error().text();
  auto sender = conn->sender;
  auto first = testing::run_on_strand(sender->send(bound(*conn, "/ok")));
  ASSERT_TRUE(first) << first.error().text();
  HttpReq second = bound(*conn, "/ok");
  insert_fail_if_busy(second.extensions);
  auto busy = testing::run_on_strand(sender->send(std::move(second)));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().variant(), TransportError::Variant::Busy);
  EXPECT_EQ(busy.error().text(), "connection is busy before dispatch");
  EXPECT_FALSE(sender->probe_idle().has_value());
  // Reading the body to its end frees the connection.
  auto whole = testing::run_on_strand(collect_response_body(std::move(*first)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->body.begin(), whole->body.end()), "ok");
  auto again = testing::run_on_strand(sender->send(bound(*conn, "/ok")));
  ASSERT_TRUE(again);
  auto whole_again = testing::run_on_strand(collect_response_body(std::move(*again)));
  ASSERT_TRUE(whole_again);
}

TEST(Http1Exchange, DroppedBodyRetiresTheConnection) {
  auto settings = testing::test_settings();
  auto conn = dial(settings, testing::https_server(testing::script_server().h1));
  ASSERT_TRUE(conn);
  {
    auto first = testing::run_on_strand(conn->sender->send(bound(*conn, "/ok")));
    ASSERT_TRUE(first);
  }  // dropped without reading
  EXPECT_TRUE(conn->sender->ended());
  auto next = testing::run_on_strand(conn->sender->send(bound(*conn, "/ok")));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().variant(), TransportError::Variant::Cancelled);
  EXPECT_EQ(next.error().text(), "a task was cancelled before sending to the wire: HTTP/1 exchange was abandoned");
}

TEST(Http1Exchange, ServerClosingTheConnectionEndsIt) {
  auto settings = testing::test_settings();
  auto conn = dial(settings, testing::https_server(testing::script_server().h1));
  ASSERT_TRUE(conn);
  // "/cut" makes the server close the connection after a partial body.
  auto res = testing::run_on_strand(conn->sender->send(bound(*conn, "/cut")));
  ASSERT_TRUE(res);
  auto whole = testing::run_on_strand(collect_response_body(std::move(*res)));
  ASSERT_FALSE(whole);
  EXPECT_TRUE(conn->sender->ended());
}

TEST(Http1Exchange, BodiesSmallAndLargeArriveWhole) {
  // A small body leaves with its head, a large one after it from its own
  // buffer; either way the server reads the announced length and the next
  // request on the connection is framed right.
  auto settings = testing::test_settings();
  auto conn = dial(settings, testing::https_server(testing::script_server().h1));
  ASSERT_TRUE(conn) << conn.error().text();
  for (std::size_t size : {std::size_t{5}, std::size_t{16 * 1024}, std::size_t{16 * 1024 + 1}, std::size_t{3} << 20}) {
    HttpReq req = new_request_from_configured_path(Method::Post, "/echo");
    bind_request(req, conn->base_url);
    req.body = base::Bytes(size, 'b');
    auto res = testing::run_on_strand(conn->sender->send(std::move(req)));
    ASSERT_TRUE(res) << res.error().text();
    auto whole = testing::run_on_strand(collect_response_body(std::move(*res)));
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_NE(base::as_text(whole->body).find(fmt::format("\"body\": {},", size)), std::string_view::npos)
        << size << ": " << base::as_text(whole->body);
  }
}

TEST(Http1Exchange, CountedBodiesArriveWholeAndInOrder) {
  // A body of known length, gathered whole: whether it comes with its head,
  // across TLS records, in pieces with pauses between (partly queued before
  // the gathering starts) or up to the bound, every byte lands once and in
  // its place, and the next answer on the connection is framed right.
  struct Case {
    std::size_t size;
    bool trickle;
  };
  auto settings = testing::test_settings();
  auto conn = dial(settings, testing::https_server(testing::script_server().h1));
  ASSERT_TRUE(conn) << conn.error().text();
  for (const Case& c : {Case{1, false}, Case{16 * 1024 - 1, false}, Case{16 * 1024, false}, Case{16 * 1024 + 1, false},
                        Case{(std::size_t{3} << 20) + 7, false}, Case{7, true}, Case{(std::size_t{1} << 20) + 3, true},
                        Case{detail::kMaxResponseBody, false}}) {
    SCOPED_TRACE(fmt::format("{} bytes{}", c.size, c.trickle ? " in pieces" : ""));
    HttpReq req = bound(*conn, fmt::format("/pattern/{}", c.size));
    if (c.trickle) req = add_request_params(std::move(req), "trickle", "1");
    bind_request(req, conn->base_url);
    auto res = testing::run_on_strand(conn->sender->send(std::move(req)));
    ASSERT_TRUE(res) << res.error().text();
    auto whole = testing::run_on_strand(collect_response_body(std::move(*res)));
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ(whole->body.size(), c.size);
    std::size_t first_wrong = c.size;
    for (std::size_t i = 0; i < c.size && first_wrong == c.size; ++i) {
      if (whole->body[i] != static_cast<std::uint8_t>(i % 251)) first_wrong = i;
    }
    EXPECT_EQ(first_wrong, c.size);
    auto next = testing::run_on_strand(conn->sender->send(bound(*conn, "/ok")));
    ASSERT_TRUE(next) << next.error().text();
    auto next_whole = testing::run_on_strand(collect_response_body(std::move(*next)));
    ASSERT_TRUE(next_whole) << next_whole.error().message();
    EXPECT_EQ(base::as_text(next_whole->body), "ok");
  }
}

TEST(Http2Exchange, UnansweredPingEndsTheExchangeAsTimedOut) {
  auto base = testing::test_settings();
  auto settings = std::make_shared<detail::TransportSettings>(*base);
  settings->h2.keepalive_interval = 100ms;
  settings->h2.keepalive_timeout = 400ms;
  auto conn = dial(settings, testing::https_server(testing::script_server().h2));
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->sender->is_http2());
  testing::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  auto res = testing::run_on_strand(conn->sender->send(bound(*conn, "/stall")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "error during transmission: timed out");
  EXPECT_GE(conn->sender->http2()->pings_sent(), 1u);
  EXPECT_NE(log.text().find("keep-alive ping not acknowledged; closing connection"), std::string::npos)
      << log.text();
  // The settings' 400 ms ended it, far from the default of 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(conn->sender->ended());
}

TEST(Http2Exchange, IdleConnectionSendsNoPing) {
  auto base = testing::test_settings();
  auto settings = std::make_shared<detail::TransportSettings>(*base);
  settings->h2.keepalive_interval = 50ms;
  settings->h2.keepalive_timeout = 100ms;
  auto conn = dial(settings, testing::https_server(testing::script_server().h2));
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(conn->sender->http2()->pings_sent(), 0u);
  EXPECT_FALSE(conn->sender->ended());
}

TEST(Http2Exchange, AnsweredPingKeepsASlowExchange) {
  auto base = testing::test_settings();
  auto settings = std::make_shared<detail::TransportSettings>(*base);
  settings->h2.keepalive_interval = 100ms;
  settings->h2.keepalive_timeout = 300ms;
  // The script server answers PINGs while it sleeps before the answer.
  auto conn = dial(settings, testing::https_server(testing::script_server().h2));
  ASSERT_TRUE(conn);
  auto res = testing::run_on_strand(conn->sender->send(bound(*conn, "/delay/1000")));
  ASSERT_TRUE(res) << res.error().text();
  auto whole = testing::run_on_strand(collect_response_body(std::move(*res)));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_GE(conn->sender->http2()->pings_sent(), 2u);
}

TEST(Http2Exchange, LargeBodyFlowsThroughTheWindows) {
  if (!testing::have_program("/usr/sbin/nghttpd")) FAIL() << "nghttpd is not installed";
  auto settings = testing::test_settings();
  auto conn = dial(settings, testing::https_server(testing::nghttpd()));
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->sender->is_http2());
  // Larger than the stream and the connection windows together.
  for (int i = 0; i < 2; ++i) {
    auto res = testing::run_on_strand(conn->sender->send(bound(*conn, "/big.bin")));
    ASSERT_TRUE(res) << res.error().text();
    auto whole = testing::run_on_strand(collect_response_body(std::move(*res)));
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->status, 200);
    ASSERT_EQ(whole->body.size(), testing::kBigFileSize);
    EXPECT_EQ(whole->body[12345], static_cast<std::uint8_t>(12345 % 251));
  }
}

TEST(ProtocolChoice, UnsupportedAlpnIsRefused) {
  auto settings = testing::test_settings();
  testing::LogCapture log;
  detail::ConnectedStream stream;
  stream.alpn = "http/1.0";
  auto sender = detail::handshake_by_alpn(*settings, std::move(stream));
  ASSERT_FALSE(sender);
  EXPECT_EQ(sender.error().message(),
            "failed to connect to host: unsupported ALPN returned by server: Alpn(b\"http/1.0\")");
  EXPECT_NE(log.text().find("unsupported ALPN returned by server alpn=[104, 116, 116, 112, 47, 49, 46, 48]"),
            std::string::npos);
}

TEST(TlsUpgrade, HostWithASpaceIsAnInvalidDnsName) {
  auto settings = testing::test_settings();
  ResolvedAddr addr;
  auto* in = reinterpret_cast<sockaddr_in*>(&addr.address);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.host = "bad host";
  auto r = testing::run_on_strand(detail::connect_direct(settings, testing::api_target(*settings),
                                                         testing::https_server(testing::script_server().h1), addr,
                                                         detail::kServerAlpn));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TLS error: invalid dns name");
}

TEST(TlsUpgrade, ServerSilentDuringHandshakeTimesOut) {
  auto base = testing::test_settings();
  auto settings = std::make_shared<detail::TransportSettings>(*base);
  settings->limits.tls_handshake = 300ms;
  // The plain port of the script server never answers a ClientHello.
  auto r = dial(settings, testing::https_server(testing::script_server().plain));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error while connecting to destination: timed out");
}

TEST(Dialer, SecondAddressWinsWhenTheFirstRefuses) {
  struct TwoAddresses final : Resolver {
    std::string debug() const override { return "TwoAddresses"; }
    asio::awaitable<std::expected<std::vector<asio::ip::address>, SocketErrorKind>> resolve(std::string) override {
      co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.2"),
                                               asio::ip::make_address("127.0.0.1")};
    }
  };
  auto base = testing::test_settings();
  auto settings = std::make_shared<detail::TransportSettings>(*base);
  settings->doh.resolvers_before.push_back(std::make_shared<TwoAddresses>());
  testing::LogCapture log;
  auto conn = dial(settings, testing::https_server(testing::script_server().h1, "localhost"));
  ASSERT_TRUE(conn) << conn.error().text();
  std::string text = log.text();
  EXPECT_NE(text.find("resolved 2 server address(es)"), std::string::npos) << text;
  EXPECT_NE(text.find("socket connected to server name=localhost"), std::string::npos) << text;
  EXPECT_EQ(text.find("failed to dial server"), std::string::npos) << text;
  EXPECT_EQ(conn->base_url.text(), "https://localhost:" + std::to_string(testing::script_server().h1) + "/");
}

struct ResolverCase {
  const char* name;
  std::vector<int> before;  // each: 0 empty, 1 fails with HostUnreachable, 2 never answers
  std::string host;         // for the system resolver
  std::string want;         // the failure text, or "" for success
};

void PrintTo(const ResolverCase& c, std::ostream* os) { *os << c.name; }

class ResolverList : public ::testing::TestWithParam<ResolverCase> {};

TEST_P(ResolverList, AsksEachEntryInTurn) {
  struct Scripted final : Resolver {
    explicit Scripted(int m) : mode(m) {}
    int mode;
    std::string debug() const override { return "Scripted"; }
    asio::awaitable<std::expected<std::vector<asio::ip::address>, SocketErrorKind>> resolve(std::string) override {
      if (mode == 1) co_return std::unexpected(SocketErrorKind(SocketErrorKind::Kind::HostUnreachable));
      if (mode == 2) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return std::vector<asio::ip::address>{};
    }
  };
  const ResolverCase& c = GetParam();
  auto base = testing::test_settings();
  auto settings = std::make_shared<detail::TransportSettings>(*base);
  settings->limits.resolver = 200ms;
  for (int m : c.before) settings->doh.resolvers_before.push_back(std::make_shared<Scripted>(m));
  testing::LogCapture log;
  auto r = testing::run_on_strand(detail::resolve_host(settings, ServerHost{ServerHost::Kind::Direct, c.host}));
  if (c.want.empty()) {
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_FALSE(r->empty());
    EXPECT_EQ((*r)[0].host, c.host);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, ResolverList,
    ::testing::Values(ResolverCase{"SystemResolvesAnAddressLiteral", {}, "127.0.0.1", ""},
                      ResolverCase{"EmptyThenSystem", {0}, "127.0.0.1", ""},
                      ResolverCase{"SilentExtraTimesOutThenSystem", {2}, "127.0.0.1", ""},
                      ResolverCase{"FailureThenSystemFailure", {1}, "no-such-host.invalid",
                                   "error resolving destination: entity not found"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Dialer, ConnectWithRetryRetriesARefusedConnectionOnce) {
  auto settings = testing::test_settings();
  testing::LogCapture log;
  Server server = testing::https_server(testing::free_port());
  auto r = testing::run_on_strand(detail::connect_with_retry(settings, server));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "error while connecting to destination: connection has been refused");
  std::string text = log.text();
  std::size_t attempts = 0;
  for (auto p = text.find("attempting to connect to"); p != std::string::npos;
       p = text.find("attempting to connect to", p + 1)) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 2u);
}

TEST(ToLibraryRequest, Http11TargetAndHostHeader) {
  HttpReq req = add_request_header(new_request(Method::Post, "/a b/c"), header::Free{"x-two", "2"});
  req = add_request_params(std::move(req), "q", "1 2");
  bind_request(req, *parse_url("https://example.org:8443/api"));
  auto lib = detail::to_library_request(std::move(req), false);
  ASSERT_TRUE(lib);
  std::string wire = detail::serialize_http1_request(*lib);
  EXPECT_EQ(wire,
            "POST /api/a%20b/c?q=1+2 HTTP/1.1\r\nhost: example.org:8443\r\nx-two: 2\r\ncontent-length: 0\r\n\r\n");
}

TEST(ToLibraryRequest, HostHeaderIsTheAuthority) {
  struct Case {
    std::string_view url, host;
  };
  constexpr Case kCases[] = {
      {"https://example.org/api", "example.org"},
      {"https://example.org:443/api", "example.org"},
      {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
      {"https://[::1]:8443/api", "[::1]:8443"},
      {"https://[::1]/api", "[::1]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    HttpReq req = new_request(Method::Get, "/");
    bind_request(req, *parse_url(c.url));
    auto lib = detail::to_library_request(std::move(req), false);
    ASSERT_TRUE(lib);
    ASSERT_FALSE(lib->headers.empty());
    EXPECT_EQ(lib->headers.front().name, "host");
    EXPECT_EQ(lib->headers.front().value, c.host);
    EXPECT_EQ(lib->url.authority(), c.host);
  }
}

TEST(ToLibraryRequest, Refusals) {
  auto missing = detail::to_library_request(new_request(Method::Get, "/"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "error in request: missing URI");
  HttpReq bad = add_request_header(new_request(Method::Get, "/"), header::Free{"x-bad", "a\r\nb"});
  bind_request(bad, *parse_url("https://example.org"));
  auto refused = detail::to_library_request(std::move(bad), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(api_error_kind(*refused.error().error()), ErrorKind::Req);
}

}  // namespace
}  // namespace tavik
