// A whole exchange logged at the most verbose level must not show any
// token, refresh token or cookie value. This binary installs the process's
// logger, so it holds this test alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "fake_service.h"
#include "run.h"
#include "tavik/cookie_store/shared_cookie_store.h"
#include "tavik/sessions/session.h"
#include "tavik/transport/http/req.h"
#include "test_session_store.h"

namespace tavik {
namespace {

using testing::FakeLoop;
using testing::FakeService;
using testing::run;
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

TEST(SessionLog, TraceOfAFullExchangeHoldsNoSecret) {
  base::log::Filter filter(base::log::Level::Trace);
  ASSERT_TRUE(base::log::install(filter, base::log::Format{false, true, false}));

  char log_path[] = "/tmp/tavik-log-XXXXXX";
  int log_fd = ::mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  int saved_stderr = ::dup(STDERR_FILENO);
  ::dup2(log_fd, STDERR_FILENO);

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
  testing::run_void(session.delete_session());

  std::fflush(stderr);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  ::close(log_fd);

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_TRUE(forced.has_value());
  EXPECT_EQ(service.refreshes(), 2);

  std::string log = read_file(log_path);
  ::unlink(log_path);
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

}  // namespace
}  // namespace tavik
