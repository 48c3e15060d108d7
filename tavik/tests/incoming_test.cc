#include "tavik/transport/http/incoming.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>

#include "tavik/error.h"
#include "tavik/response.h"

namespace tavik {
namespace {

namespace asio = boost::asio;

// Hands out scripted chunks; yields to the executor before each one, as a
// stream that is not ready yet would.
class ScriptedBody : public BodyStream {
 public:
  explicit ScriptedBody(std::deque<base::Result<std::optional<base::Bytes>>> script, bool* destroyed)
      : script_(std::move(script)), destroyed_(destroyed) {}
  ~ScriptedBody() override { *destroyed_ = true; }
  asio::awaitable<base::Result<std::optional<base::Bytes>>> next_chunk() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    auto next = std::move(script_.front());
    script_.pop_front();
    co_return next;
  }

 private:
  std::deque<base::Result<std::optional<base::Bytes>>> script_;
  bool* destroyed_;
};

base::Result<std::optional<base::Bytes>> chunk(std::string_view s) { return base::Bytes(s.begin(), s.end()); }
base::Result<std::optional<base::Bytes>> end() { return std::optional<base::Bytes>(); }

base::Result<HttpRes> collect(std::deque<base::Result<std::optional<base::Bytes>>> script, bool* destroyed,
                              std::vector<Header> extra_headers = {}) {
  asio::io_context io;
  IncomingResponse incoming;
  incoming.head.status = 200;
  incoming.head.headers = {{"content-type", "text/plain"}};
  for (Header& h : extra_headers) incoming.head.headers.push_back(std::move(h));
  incoming.body = std::make_unique<ScriptedBody>(std::move(script), destroyed);
  auto future = asio::co_spawn(io, collect_response_body(std::move(incoming)), asio::use_future);
  io.run();
  return future.get();
}

TEST(CollectResponseBody, Table) {
  struct Case {
    std::string_view name;
    std::deque<base::Result<std::optional<base::Bytes>>> script;
    std::string_view want_body, want_error;
  };
  std::string long_body(3 << 20, 'x');
  std::deque<base::Result<std::optional<base::Bytes>>> long_script;
  for (std::size_t i = 0; i < long_body.size(); i += 65536)
    long_script.push_back(chunk(std::string_view(long_body).substr(i, 65536)));
  long_script.push_back(end());
  Case cases[] = {
      {"EndsAtOnce", {end()}, "", ""},
      {"ChunksWithAnEmptyOne", {chunk("ab"), chunk(""), chunk("cd"), end()}, "abcd", ""},
      {"ErrorDiscardsThePartialBody",
       {chunk("ab"), base::fail("connection reset"), chunk("cd"), end()},
       "",
       "connection reset"},
      {"LongBody", std::move(long_script), long_body, ""},
  };
  for (Case& c : cases) {
    bool destroyed = false;
    auto res = collect(std::move(c.script), &destroyed);
    EXPECT_TRUE(destroyed) << c.name;
    if (!c.want_error.empty()) {
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(res.has_value()) << c.name;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("Content-Type"), "text/plain");
    EXPECT_EQ(base::as_text(res->body), c.want_body) << c.name;
  }
}

TEST(CollectResponseBody, AnnouncedLengthIsReservedWithinABound) {
  // The body of the announced length lands in one buffer of that size; a
  // length that is not a number, or past the bound, is not reserved.
  struct Case {
    std::string_view name;
    std::string content_length;
    std::size_t body_size;
    std::size_t want_capacity;  // 0: anything
  };
  const Case kCases[] = {
      {"Exact", "1000000", 1000000, 1000000},
      {"ShorterThanTheBody", "10", 70000, 0},
      {"NotANumber", "1e6", 1000, 0},
      {"PastTheBound", "1000000000000000", 1000, 32u << 20},
  };
  for (const Case& c : kCases) {
    std::string body(c.body_size, 'y');
    std::deque<base::Result<std::optional<base::Bytes>>> script;
    for (std::size_t i = 0; i < body.size(); i += 16384) script.push_back(chunk(std::string_view(body).substr(i, 16384)));
    script.push_back(end());
    bool destroyed = false;
    auto res = collect(std::move(script), &destroyed, {{"Content-Length", c.content_length}});
    ASSERT_TRUE(res.has_value()) << c.name;
    EXPECT_EQ(base::as_text(res->body), body) << c.name;
    if (c.want_capacity != 0) {
      EXPECT_EQ(res->body.capacity(), c.want_capacity) << c.name;
    }
  }
}

HttpRes response(std::uint16_t status, std::vector<Header> headers = {}, std::string_view body = "") {
  HttpRes r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = base::Bytes(body.begin(), body.end());
  return r;
}

TEST(RetryAfterDelay, Table) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  };
  const Case kCases[] = {
      {"120", 120},
      {"+5", 5},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"-5", 0},
      {"+", 0},
      {"-", 0},
      {"10s", 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
      {" 5", 0},
      {"5\t", 0},
      {"", 0},
      {"\xc3\xa9", 0},
      {std::nullopt, 0},
  };
  for (const Case& c : kCases) {
    std::vector<Header> headers;
    if (c.value) headers.push_back({"Retry-After", *c.value});
    headers.push_back({"retry-after", "99"});  // only the first one counts
    if (!c.value) headers.clear();
    EXPECT_EQ(retry_after_delay(response(429, headers)), c.want) << c.value.value_or("<absent>");
  }
}

TEST(CheckResponseStatus, Bounds) {
  for (std::uint16_t ok : {100, 200, 399}) EXPECT_TRUE(check_response_status(response(ok)).has_value()) << ok;
  for (std::uint16_t bad : {0, 99, 400, 404, 500, 999}) {
    auto r = check_response_status(response(bad, {}, "body"));
    ASSERT_FALSE(r.has_value()) << bad;
    const StatusErr* err = r.error().find<StatusErr>();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->status, bad);
    EXPECT_EQ(base::as_text(err->response->body), "body");
  }
}

TEST(ResponseBodyText, Utf8) {
  EXPECT_EQ(*response_body_text(response(200, {}, "h\xc3\xa9llo")), "h\xc3\xa9llo");
  struct Case {
    std::string_view body, want;
  };
  constexpr Case kCases[] = {
      {"ab\xff", "error in response: invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xe2\x82", "error in response: incomplete utf-8 byte sequence from index 1"},
      {"a\xe2\x28\xa1", "error in response: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xed\xa0\x80", "error in response: invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x9f\x98\x28", "error in response: invalid utf-8 sequence of 3 bytes from index 0"},
  };
  for (const Case& c : kCases) {
    auto r = response_body_text(response(200, {}, c.body));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(api_error_kind(r.error()), ErrorKind::Res);
  }
}

}  // namespace
}  // namespace tavik

namespace tavik {
namespace {

TEST(ParseApiErrorBody, Table) {
  struct Case {
    std::string_view body, want_debug, want_error;
  };
  constexpr Case kCases[] = {
      {R"({"Code":2501,"Error":"Item not found","Details":{"a":[1]}})",
       "OstrelBodyCode { Code: 2501, Error: \"Item not found\" }", ""},
      {"[1000, \"ok\"]", "OstrelBodyCode { Code: 1000, Error: \"ok\" }", ""},
      {"{\"Code\":-5,\"Error\":\"\"}\n  \t\r", "OstrelBodyCode { Code: -5, Error: \"\" }", ""},
      {R"({"Code":2501})", "", "missing field `Error` at line 1 column 13"},
      {R"({"Code":"2501","Error":"x"})", "", "invalid type: string \"2501\", expected i64 at line 1 column 14"},
      {R"({"Code":1.5,"Error":"x"})", "", "invalid type: floating point `1.5`, expected i64 at line 1 column 11"},
      {R"({"Code":9223372036854775808,"Error":"x"})", "",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"Code":1,"Code":2,"Error":"x"})", "", "duplicate field `Code` at line 1 column 16"},
      {"[1]", "", "invalid length 1, expected struct OstrelBodyCode with 2 elements at line 1 column 3"},
      {R"({"Code":1,"Error":"x"} x)", "", "trailing characters at line 1 column 24"},
      {"<html>", "", "expected value at line 1 column 1"},
  };
  for (const Case& c : kCases) {
    auto r = parse_api_error_body(base::as_bytes(c.body));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
      EXPECT_EQ(r->debug(), c.want_debug);
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().message(), c.want_error) << c.body;
    }
  }
}

TEST(StatusErr, TextAndDebugForm) {
  auto with_body =
      check_response_status(response(422, {{"content-type", "application/json"}, {"set-cookie", "session-id=secret"}},
                                     R"({"Code":2001,"Error":"Invalid input"})"));
  ASSERT_FALSE(with_body.has_value());
  EXPECT_EQ(with_body.error().message(),
            "HttpRes { status: 422 Unprocessable Entity, error_code: Some(OstrelBodyCode { Code: 2001, Error: "
            "\"Invalid input\" }) } \n");
  const StatusErr* err = with_body.error().find<StatusErr>();
  EXPECT_EQ(err->debug(),
            "StatusErr(422, HttpRes { headers: {\"content-type\": \"application/json\", \"set-cookie\": "
            "\"<redacted>\"}, http code: 422, error code: Some(OstrelBodyCode { Code: 2001, Error: \"Invalid "
            "input\" }) })");
  auto not_json = check_response_status(response(503, {}, "<html>down</html>"));
  EXPECT_EQ(not_json.error().message(), "HttpRes { status: 503 Service Unavailable, error_code: None } \n");
  EXPECT_EQ(check_response_status(response(99)).error().message(), "HttpRes { status: 99 , error_code: None } \n");
}

}  // namespace
}  // namespace tavik
