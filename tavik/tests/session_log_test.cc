// What the session layer writes to the log at the most verbose level: no
// token, refresh token or cookie value, and one line per event. This binary
// installs the process's logger (writing to a file), so it holds these tests
// alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "base/test_temp.h"
#include "base/testing/run.h"
#include "fake_service.h"
#include "tavik/cookie_store/shared_cookie_store.h"
#include "tavik/sessions/session.h"
#include "tavik/transport/http/req.h"
#include "test_session_store.h"

namespace tavik {
namespace {

using testing::FakeLoop;
using testing::FakeService;
using base::testing::run;
using testing::TestSessionStore;

class NoPersister final : public CookiePersister {
 public:
  std::vector<StoredCookie> load_cookies() override { return {}; }
  void store_cookies(std::vector<StoredCookie>) override {}
};

// The cookie steps and the request log line of the transport's loop around
// the fake service.
class CookieLoop final : public RequestLoop {
 public:
  CookieLoop(std::shared_ptr<FakeLoop> inner, std::shared_ptr<SharedCookieStore> jar)
      : inner_(std::move(inner)), jar_(std::move(jar)) {}
  boost::asio::awaitable<base::Result<HttpRes>> send(HttpReq req, Deadline deadline) override {
    Url url = parse_url("https://api.example.test/" + testing::request_path(req)).value();
    req = inject_jar_cookies(*jar_, url, std::move(req));
    log_request_defaults(req);
    LOG_TRACE("tavik::transport", "sending req={}", request_debug_form(req));
    auto res = co_await inner_->send(std::move(req), deadline);
    if (res) store_response_cookies(*jar_, url, res->headers);
    co_return res;
  }

 private:
  std::shared_ptr<FakeLoop> inner_;
  std::shared_ptr<SharedCookieStore> jar_;
};

std::string read_file(const std::string& path) { return testing::read_whole_file(path).value_or(""); }

// The process's logger at trace level, with standard error sent to a file
// while a test runs; `stop` gives back what the test wrote.
class LogFile {
 public:
  LogFile() {
    static const bool installed =
        base::log::install(base::log::Filter(base::log::Level::Trace), base::log::Format{false, true, false});
    (void)installed;
    fd_ = base::make_test_temp_file("tavik-log-", path_);
    saved_stderr_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~LogFile() { stop(); }
  bool ok() const { return fd_ >= 0 && base::log::installed(); }
  std::string stop() {
    if (fd_ < 0) return text_;
    std::fflush(stderr);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    ::close(fd_);
    fd_ = -1;
    text_ = read_file(path_);
    ::unlink(path_.c_str());
    return text_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int saved_stderr_ = -1;
  std::string text_;
};

TEST(SessionLog, TraceOfAFullExchangeHoldsNoSecret) {
  LogFile log_file;
  ASSERT_TRUE(log_file.ok());

  FakeService service;
  service.add_answer_header("Set-Cookie", "Session-Id=COOKIE-VALUE-1; Path=/; Max-Age=1000; Secure; HttpOnly");
  service.add_answer_header("Set-Cookie", "Tag=COOKIE-VALUE-2; Path=/");
  auto fake = std::make_shared<FakeLoop>(service);
  auto jar = SharedCookieStore::hydrate(std::make_shared<NoPersister>());
  auto loop = std::make_shared<CookieLoop>(fake, jar);
  auto store = std::make_shared<TestSessionStore>();
  auto ctx = std::make_shared<const AuthContext>(AuthContext{loop, "https://kivo.test/"});
  auto client = std::make_shared<const SessionClient>(SessionClient{store, ctx, SdkSet{}});
  Session session(client, SessionKey{});
  SdkDescriptor sdk{"kivo-core", "1.0.0"};

  // An unauthenticated session is created and used.
  auto first = run(session.send_with_sdk(new_request(Method::Get, "/tests/ping"), sdk));
  // A user's session with a stale access token: 401, renewal, resend.
  SessionCredentials c = service.add_session("s1", "u1");
  store->set(Auth::internal("u1", "s1", Tokens::access("STALE-ACCESS", c.refresh_token.view(), c.scopes)));
  auto second = run(session.send_with_sdk(new_request(Method::Get, "/tests/ping"), sdk));
  // A forced renewal, a refusal that removes the session, and a logout.
  auto forced = run(refresh_session(store, SessionKey{}, ctx));
  base::testing::run_void(session.delete_session());
  std::string log = log_file.stop();

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_TRUE(forced.has_value());
  EXPECT_EQ(service.refreshes(), 2);

  // The log is there and covers the exchange.
  for (std::string_view line : {"attempting to get unauth session", "session unauthorized", "attempting auth refresh",
                                "refresh succeeded", "cookie stored in jar",
                                "relaying Session-Id via the X-Qz-Session-Id header", "deleting session",
                                "auth session deleted", "sending req="}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // No secret: every token the service handed out has the prefix "acc-" or
  // "ref-", and the stale one and the cookie values are known.
  for (std::string_view secret : {"acc-", "ref-", "STALE-ACCESS", "COOKIE-VALUE-1", "COOKIE-VALUE-2", "Bearer "}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in:\n" << log;
  }
}

// The auth layer's refusals with a status that has no reason phrase: each
// "unexpected error" event is one line ending with the status error's text.
TEST(SessionLog, StatusErrorsStayOnTheirLine) {
  struct Case {
    bool anonymous;
    std::uint16_t refresh_status, sessions_status;
    std::vector<std::string_view> events;
  };
  const Case cases[] = {
      {false, 599, 0, {"unexpected error during auth refresh err="}},
      {true,
       599,
       0,
       {"unexpected error during auth refresh err=", "unexpected error during unauth session refresh err="}},
      {true,
       401,
       599,
       {"unexpected error during unauth session request err=", "unexpected error during unauth session create err="}},
  };
  for (const Case& c : cases) {
    FakeService service;
    SessionCredentials creds = service.add_session("s1", c.anonymous ? std::nullopt : std::optional<std::string>("u1"));
    Auth before = c.anonymous ? Auth::anonymous("s1", creds.tokens()) : Auth::internal("u1", "s1", creds.tokens());
    auto store = std::make_shared<TestSessionStore>();
    store->set(before);
    service.answer_refresh_with(c.refresh_status);
    if (c.sessions_status != 0) service.answer_sessions_with(c.sessions_status);
    auto ctx =
        std::make_shared<const AuthContext>(AuthContext{std::make_shared<FakeLoop>(service), "https://kivo.test/"});

    LogFile log_file;
    ASSERT_TRUE(log_file.ok());
    auto out = run([&]() -> boost::asio::awaitable<std::expected<Auth, AuthLayerError>> {
      auto guard = co_await store->lock(SessionKey{});
      co_return co_await refresh_auth(before, *guard, *store, ctx);
    }());
    std::string log = log_file.stop();
    EXPECT_FALSE(out.has_value());

    for (std::string_view event : c.events) {
      std::size_t at = log.find(event);
      ASSERT_NE(at, std::string::npos) << event << " in:\n" << log;
      std::string line = log.substr(at, log.find('\n', at) - at);
      EXPECT_TRUE(line.ends_with(
          "err=HttpRes { status: 599 , error_code: Some(OstrelBodyCode { Code: 2000, Error: \"refused\" }) }"))
          << line;
    }
    EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(" \n"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tavik
