#include "tavik/common/auth_layer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/test_temp.h"
#include "base/testing/run.h"
#include "fake_service.h"
#include "tavik/sessions/session.h"
#include "test_session_store.h"

namespace tavik {
namespace {

using testing::FakeLoop;
using testing::FakeService;
using testing::request_header;
using testing::request_headers;
using testing::request_path;
using base::testing::run;
using testing::TestSessionStore;

constexpr std::string_view kRedirect = "https://kivo.test/";

SdkDescriptor kCoreSdk{"kivo-core", "1.2.3"};

// A session over a fake service, a fake request loop and an in-memory store.
struct AuthFixture : ::testing::Test {
  FakeService service;
  std::shared_ptr<FakeLoop> loop = std::make_shared<FakeLoop>(service);
  std::shared_ptr<TestSessionStore> store = std::make_shared<TestSessionStore>();

  std::shared_ptr<const AuthContext> ctx() const {
    return std::make_shared<const AuthContext>(AuthContext{loop, std::string(kRedirect)});
  }
  std::shared_ptr<const SessionClient> client() const {
    SdkSet sdks;
    sdks.insert(SdkVersion{"kivo-core", "9.9.9"});
    return std::make_shared<const SessionClient>(SessionClient{store, ctx(), sdks});
  }
  Session session() const { return Session(client(), SessionKey{}); }

  // A user's session the service knows; the store may hold a stale access token.
  SessionCredentials login(bool stale_access = false, std::string uid = "s1") {
    SessionCredentials c = service.add_session(uid, "u1");
    Tokens tok = stale_access ? Tokens::access("stale", c.refresh_token.view(), c.scopes) : c.tokens();
    store->set(Auth::internal("u1", uid, std::move(tok)));
    return c;
  }
  base::Result<HttpRes> ping(HttpReq req = new_request(Method::Get, "/tests/ping")) {
    return run(session().send_with_sdk(std::move(req), kCoreSdk));
  }
  std::size_t pings() { return loop->count("tests/ping"); }
  std::string stored_access() {
    Auth a = store->current();
    const Tokens* t = a.tokens();
    const TokenText* acc = t != nullptr ? t->acc_tok() : nullptr;
    return acc != nullptr ? std::string(acc->view()) : std::string();
  }
};

bool is_session_gone(const base::Error& e) {
  const AuthError* a = e.find<AuthError>();
  return a != nullptr && a->kind == AuthError::Kind::Session;
}

// ---------------------------------------------------------------------------
// The auth requests

TEST(AuthRequests, RefreshRequestShape) {
  HttpReq req = build_refresh_request("s1", "r\"\\1", kRedirect);
  EXPECT_EQ(req.method, Method::Post);
  EXPECT_EQ(request_path(req), "auth/v4/refresh");
  EXPECT_EQ(std::string(req.body.begin(), req.body.end()),
            R"({"RefreshToken":"r\"\\1","ResponseType":"token","GrantType":"refresh_token","RedirectURI":"https://kivo.test/"})");
  EXPECT_EQ(req.headers, (std::vector<Header>{{"x-qz-uid", "s1"}, {"content-type", "application/json"}}));
  EXPECT_EQ(req.time_constraint, std::chrono::seconds(15));
  EXPECT_FALSE(req.time_constraint_default);
  EXPECT_EQ(req.service_type, kServiceTypeAuth);
  EXPECT_FALSE(req.no_unauth_session);
  EXPECT_TRUE(default_redirect_uri().starts_with("https://"));
}

TEST_F(AuthFixture, UnauthSessionRequestShape) {
  auto created = run(create_unauth_session(ctx()));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->debug(), R"(Anonymous { uid: "anon-0", tok: Tokens::Access })");
  auto sent = loop->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(request_path(sent[0]), "auth/v4/sessions");
  EXPECT_EQ(sent[0].method, Method::Post);
  EXPECT_TRUE(sent[0].headers.empty());
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_EQ(sent[0].time_constraint, std::chrono::seconds(15));
  EXPECT_EQ(sent[0].service_type, kServiceTypeAuth);
}

TEST_F(AuthFixture, AuthRequestTimeLimitCoversRetries) {
  loop->delay("auth/v4/refresh", std::chrono::seconds(30));
  loop->honour_deadline(false);  // a loop that would go on retrying
  HttpReq req = build_refresh_request("s1", "r", kRedirect);
  req.set_time_constraint(std::chrono::milliseconds(100));
  auto [out, took] = run(base::testing::timed(send_auth_request(std::move(req), ctx())));
  // The loop itself never gives up: the time-out is the request's own limit,
  // which ends the wait long before the loop's answer.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().debug(), "TcpSend(Timeout)");
  EXPECT_LT(took, std::chrono::seconds(15));
}

// ---------------------------------------------------------------------------
// Renewal outcomes

struct RefreshCase {
  std::string_view name;
  bool anonymous;               // the session is unauthenticated
  bool refresh_form = false;    // the stored tokens hold only a refresh token
  std::uint16_t refresh_status = 0;  // 0: the service's own answer
  std::uint16_t sessions_status = 0;
  std::string_view want_error;  // auth_layer_error_text; empty: success
  std::string_view want_uid = "s1";  // of the stored and returned Auth
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class RefreshAuth : public AuthFixture, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshAuth, ClassifiesAndStores) {
  const RefreshCase& c = GetParam();
  SessionCredentials creds = service.add_session("s1", c.anonymous ? std::nullopt : std::optional<std::string>("u1"),
                                                 {"b", "a"});
  Tokens tok = c.refresh_form ? Tokens::refresh(creds.refresh_token.view()) : creds.tokens();
  Auth before = c.anonymous ? Auth::anonymous("s1", tok) : Auth::internal("u1", "s1", tok);
  store->set(before);
  if (c.refresh_status != 0) service.answer_refresh_with(c.refresh_status);
  if (c.sessions_status != 0) service.answer_sessions_with(c.sessions_status);

  auto out = run([&]() -> boost::asio::awaitable<std::expected<Auth, AuthLayerError>> {
    auto guard = co_await store->lock(SessionKey{});
    co_return co_await refresh_auth(before, *guard, *store, ctx());
  }());
  if (!c.want_error.empty()) {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(auth_layer_error_text(out.error()), c.want_error);
    EXPECT_EQ(store->current(), before) << "nothing is stored on failure";
    return;
  }
  ASSERT_TRUE(out.has_value()) << auth_layer_error_text(out.error());
  EXPECT_EQ(*out, store->current());
  EXPECT_EQ(*out->uid(), c.want_uid);
  ASSERT_TRUE(out->tokens()->is_access());
  EXPECT_EQ(std::get<Tokens::Access>(out->tokens()->value).scopes,
            (c.want_uid == "s1" ? Scopes{"a", "b"} : Scopes{"self"}));
  EXPECT_EQ(std::holds_alternative<Auth::Anonymous>(out->value), c.anonymous);
}

INSTANTIATE_TEST_SUITE_P(
    All, RefreshAuth,
    ::testing::Values(
        RefreshCase{"InternalRenewed", false},
        RefreshCase{"InternalFromRefreshForm", false, true},
        RefreshCase{"Internal400", false, false, 400, 0, "auth layer: non-existent session"},
        RefreshCase{"Internal401", false, false, 401, 0, "auth layer: non-existent session"},
        RefreshCase{"Internal422", false, false, 422, 0, "auth layer: non-existent session"},
        RefreshCase{"Internal421", false, false, 421, 0, "auth layer: refresh failed"},
        RefreshCase{"Internal500", false, false, 500, 0, "auth layer: refresh failed"},
        RefreshCase{"AnonymousRenewed", true},
        RefreshCase{"Anonymous421Replaced", true, false, 421, 0, "", "anon-0"},
        RefreshCase{"Anonymous422Replaced", true, false, 422, 0, "", "anon-0"},
        RefreshCase{"Anonymous500", true, false, 500, 0, "auth layer: refresh failed"},
        RefreshCase{"AnonymousReplacementRefused", true, false, 400, 503, "auth layer: non-existent session"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthFixture, RefreshAuthOfOtherForms) {
  store->set(Auth::external("u1", "s1"));
  auto out = run([&]() -> boost::asio::awaitable<std::expected<Auth, AuthLayerError>> {
    auto guard = co_await store->lock(SessionKey{});
    co_return co_await refresh_auth(Auth::external("u1", "s1"), *guard, *store, ctx());
  }());
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->is_none());
  EXPECT_TRUE(loop->requests().empty());
}

TEST_F(AuthFixture, RefreshAuthStoreFailures) {
  struct Case {
    std::string_view name;
    base::Error failure;
    std::string_view want;
  };
  const Case cases[] = {
      {"RecordGone", session_record_gone_error(), "auth layer: refresh failed"},
      {"OtherFailure", base::Error("disk full"), "auth layer: disk full"},
  };
  for (const Case& c : cases) {
    login();
    store->fail_next_write(c.failure);
    Auth before = store->current();
    auto out = run([&]() -> boost::asio::awaitable<std::expected<Auth, AuthLayerError>> {
      auto guard = co_await store->lock(SessionKey{});
      co_return co_await refresh_auth(before, *guard, *store, ctx());
    }());
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(auth_layer_error_text(out.error()), c.want) << c.name;
  }
}

TEST_F(AuthFixture, RefreshAnswerForAnotherSessionIsRefused) {
  login();
  Auth before = store->current();
  service.answer_refresh_for_other_uid();
  auto out = run([&]() -> boost::asio::awaitable<std::expected<Auth, AuthLayerError>> {
    auto guard = co_await store->lock(SessionKey{});
    co_return co_await refresh_auth(before, *guard, *store, ctx());
  }());
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(std::holds_alternative<TransportError>(out.error().value));
  EXPECT_EQ(store->current(), before);
}

TEST_F(AuthFixture, RefreshSessionRenewsValidTokens) {
  SessionCredentials c = login();
  auto out = run(refresh_session(store, SessionKey{}, ctx()));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(service.refreshes(), 1);
  EXPECT_NE(stored_access(), c.access_token.view());
  EXPECT_EQ(stored_access(), service.session("s1")->access_token.view());

  service.answer_refresh_with(422);
  out = run(refresh_session(store, SessionKey{}, ctx()));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "failed to authenticate: non-existent session");
}

// ---------------------------------------------------------------------------
// The authenticated send

TEST_F(AuthFixture, ValidTokensOneReadOneSend) {
  SessionCredentials c = login();
  auto out = ping();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->status, 200);
  auto sent = loop->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(request_header(sent[0], "x-qz-uid"), "s1");
  EXPECT_EQ(request_header(sent[0], "authorization"), "Bearer " + std::string(c.access_token.view()));
  EXPECT_EQ(request_header(sent[0], "x-qz-origin-sdk"), "kivo-core@1.2.3");
}

TEST_F(AuthFixture, NoSessionAndNoUnauthSessionFlag) {
  HttpReq req = new_request(Method::Get, "/tests/ping");
  req.no_unauth_session = true;
  auto out = ping(std::move(req));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 401);  // sent as it is; nothing to renew
  auto sent = loop->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(request_header(sent[0], "x-qz-uid").has_value());
  EXPECT_FALSE(request_header(sent[0], "authorization").has_value());
  EXPECT_EQ(service.creations(), 0);
  EXPECT_TRUE(store->current().is_none());
}

TEST_F(AuthFixture, NoSessionCreatesAnUnauthSession) {
  auto out = ping();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(service.creations(), 1);
  Auth stored = store->current();
  EXPECT_EQ(stored.debug(), R"(Anonymous { uid: "anon-0", tok: Tokens::Access })");
  auto sent = loop->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(request_header(sent[1], "x-qz-uid"), "anon-0");
  EXPECT_EQ(request_header(sent[1], "authorization"), "Bearer " + stored_access());
  // The next call uses it.
  ASSERT_TRUE(ping().has_value());
  EXPECT_EQ(service.creations(), 1);
}

TEST_F(AuthFixture, UnauthSessionCreatedMeanwhileIsUsed) {
  // Another holder stores a session between this call's read and its lock.
  SessionCredentials other = service.add_session("other", std::nullopt);
  store->after_read = [&] {
    store->after_read = nullptr;
    store->set(Auth::anonymous("other", other.tokens()));
  };
  auto out = ping();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(service.creations(), 0);
  EXPECT_EQ(request_header(loop->requests().back(), "x-qz-uid"), "other");
}

TEST_F(AuthFixture, UnauthSessionRefused) {
  service.answer_sessions_with(500);
  auto out = ping();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "failed to authenticate: non-existent session");
  EXPECT_TRUE(is_session_gone(out.error()));
  EXPECT_EQ(pings(), 0u);
}

TEST_F(AuthFixture, ExternalSessionSendsUidOnly) {
  store->set(Auth::external("u1", "s1"));
  auto out = ping();
  ASSERT_TRUE(out.has_value());
  auto sent = loop->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(request_header(sent[0], "x-qz-uid"), "s1");
  EXPECT_FALSE(request_header(sent[0], "authorization").has_value());
}

TEST_F(AuthFixture, RefreshOnlySessionRenewsBeforeItsOnlySend) {
  SessionCredentials c = service.add_session("s1", "u1");
  store->set(Auth::internal("u1", "s1", Tokens::refresh(c.refresh_token.view())));
  auto out = ping();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(service.refreshes(), 1);
  EXPECT_EQ(pings(), 1u);
  EXPECT_EQ(request_header(loop->requests().back(), "authorization"), "Bearer " + stored_access());
}

TEST_F(AuthFixture, UnauthorizedOnceRenewsAndResendsOnce) {
  login(/*stale_access=*/true);
  auto out = ping();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(service.refreshes(), 1);
  EXPECT_EQ(pings(), 2u);
  auto sent = loop->requests();
  EXPECT_EQ(request_headers(sent.back(), "authorization"), std::vector<std::string>{"Bearer " + stored_access()});
  EXPECT_EQ(request_headers(sent.back(), "x-qz-uid"), std::vector<std::string>{"s1"});
}

TEST_F(AuthFixture, OtherFirstAnswersAreReturnedAsTheyAre) {
  for (std::uint16_t status : {403, 500, 422}) {
    auto fixed = std::make_shared<FakeLoop>([status](const HttpReq&) {
      return FakeService::Answer{testing::json_answer(status, R"({"Code":2011})")};
    });
    loop = fixed;
    login();
    auto out = ping();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->status, status);
    EXPECT_EQ(fixed->requests().size(), 1u) << "no renewal for " << status;
  }
}

TEST_F(AuthFixture, SecondUnauthorizedIsReturned) {
  SessionCredentials c = login();
  auto always_401 = std::make_shared<FakeLoop>([this](const HttpReq& req) {
    if (request_path(req) == "auth/v4/refresh") return service.handle(req);
    return FakeService::Answer{testing::json_answer(401, R"({"Code":401})")};
  });
  loop = always_401;
  auto out = ping();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 401);
  EXPECT_EQ(always_401->count("tests/ping"), 2u);
  EXPECT_EQ(service.refreshes(), 1);
}

TEST_F(AuthFixture, VanishedSessionIsRemoved) {
  for (std::uint16_t status : {400, 401, 422}) {
    login(/*stale_access=*/true);
    service.answer_refresh_with(status);
    auto out = ping();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "failed to authenticate: non-existent session") << status;
    EXPECT_TRUE(is_session_gone(out.error()));
    EXPECT_TRUE(store->current().is_none()) << status;
  }
  // The next call starts over with an unauthenticated session.
  auto out = ping();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(service.creations(), 1);
}

TEST_F(AuthFixture, RenewalFailureOtherwise) {
  login(/*stale_access=*/true);
  service.answer_refresh_with(500);
  auto out = ping();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "failed to authenticate: refresh failed");
  EXPECT_FALSE(store->current().is_none());

  loop->fail("auth/v4/refresh", TransportError::tcp_connect(SocketErrorKind::Kind::ConnectionRefused).to_error());
  out = ping();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().message().starts_with("failed to authenticate: auth layer: ")) << out.error().message();
}

TEST_F(AuthFixture, SessionChangedToExternalMeanwhile) {
  login();
  auto external_on_ping = std::make_shared<FakeLoop>([this](const HttpReq&) {
    store->set(Auth::external("u1", "s1"));
    return FakeService::Answer{testing::json_answer(401, R"({"Code":401})")};
  });
  loop = external_on_ping;
  auto out = ping();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "failed to authenticate: refresh failed");
  EXPECT_EQ(service.refreshes(), 0);
}

TEST_F(AuthFixture, ReplacedUnauthSessionResendsWithItsNewUid) {
  SessionCredentials c = service.add_session("old", std::nullopt);
  store->set(Auth::anonymous("old", Tokens::access("stale", c.refresh_token.view())));
  service.answer_refresh_with(421);
  auto out = ping();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status, 200);
  auto last = loop->requests().back();
  EXPECT_EQ(request_headers(last, "x-qz-uid"), std::vector<std::string>{"anon-0"});
  EXPECT_EQ(request_headers(last, "authorization"), std::vector<std::string>{"Bearer acc-anon-0-0"});
}

TEST_F(AuthFixture, TenConcurrentUnauthorizedGiveOneRefresh) {
  login(/*stale_access=*/true);
  service.set_unauthorized_barrier(10);  // every request sees its 401 before anyone renews
  std::vector<base::Result<HttpRes>> results = run([&]() -> boost::asio::awaitable<std::vector<base::Result<HttpRes>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::future<base::Result<HttpRes>>> pending;
    for (int i = 0; i < 10; ++i) {
      pending.push_back(boost::asio::co_spawn(ex, session().send_with_sdk(new_request(Method::Get, "/tests/ping"),
                                                                          kCoreSdk),
                                              boost::asio::use_future));
    }
    std::vector<base::Result<HttpRes>> out;
    for (auto& p : pending) {
      boost::asio::steady_timer t(ex);
      while (p.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      out.push_back(p.get());
    }
    co_return out;
  }());
  ASSERT_EQ(results.size(), 10u);
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(service.refreshes(), 1);
  EXPECT_EQ(pings(), 20u);
}

// ---------------------------------------------------------------------------
// Session: time limits, origin header, logout

TEST_F(AuthFixture, ZeroTimeLimitFailsWithoutSending) {
  login();
  HttpReq req = new_request(Method::Get, "/tests/ping");
  req.set_time_constraint(Duration::zero());
  auto out = ping(std::move(req));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "failed to send request: timed out");
  EXPECT_EQ(api_error_kind(out.error()), ErrorKind::Send);
  EXPECT_TRUE(loop->requests().empty());
}

TEST_F(AuthFixture, SlowSendFailsWhenTheTimerFires) {
  login();
  loop->delay("tests/ping", std::chrono::seconds(30));
  loop->honour_deadline(false);  // it would succeed later
  HttpReq req = new_request(Method::Get, "/tests/ping");
  req.set_time_constraint(std::chrono::milliseconds(100));
  auto [out, took] = run(base::testing::timed(session().send_with_sdk(std::move(req), kCoreSdk)));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "failed to send request: timed out");
  // The timer ended it, not the loop's answer 30 s later.
  EXPECT_LT(took, std::chrono::seconds(15));
}

// A loop that waits for a long time, or throws at once, and tells how its
// wait ended.
class StuckLoop final : public RequestLoop {
 public:
  explicit StuckLoop(bool throws) : throws_(throws) {}
  boost::asio::awaitable<base::Result<HttpRes>> send(HttpReq, Deadline) override {
    if (throws_) throw std::runtime_error("the loop broke");
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(60));
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    cancelled = ec == boost::asio::error::operation_aborted;
    co_return testing::json_answer(200, "{}");
  }
  std::atomic<bool> cancelled{false};

 private:
  bool throws_;
};

TEST_F(AuthFixture, LosingSendIsCancelledAndExceptionsComeOut) {
  login();
  for (bool throws : {false, true}) {
    auto stuck = std::make_shared<StuckLoop>(throws);
    auto ctx = std::make_shared<const AuthContext>(AuthContext{stuck, std::string(kRedirect)});
    Session s(std::make_shared<const SessionClient>(SessionClient{store, ctx, SdkSet{}}), SessionKey{});
    HttpReq req = new_request(Method::Get, "/tests/ping");
    req.set_time_constraint(throws ? std::chrono::seconds(60) : std::chrono::milliseconds(100));
    // `run` returns once every task of the send has ended, the loser included.
    auto start = std::chrono::steady_clock::now();
    if (throws) {
      // The handler's exception comes out of `run`: there is no Result to look at.
      EXPECT_THROW((void)run(s.send_with_sdk(std::move(req), kCoreSdk)), std::runtime_error);
    } else {
      auto out = run(s.send_with_sdk(std::move(req), kCoreSdk));
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), "failed to send request: timed out");
      EXPECT_TRUE(stuck->cancelled);
    }
    // Neither the loser's wait nor the limit, 60 s each, is waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << throws;
  }
}

TEST_F(AuthFixture, LoopTimeoutBecomesTheTimeoutError) {
  login();
  loop->delay("tests/ping", std::chrono::milliseconds(1500));
  HttpReq req = new_request(Method::Get, "/tests/ping");
  req.set_time_constraint(std::chrono::milliseconds(100));
  auto out = ping(std::move(req));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "failed to send request: timed out");
}

TEST_F(AuthFixture, TransportFailuresBecomeSendErrors) {
  login();
  loop->fail("tests/ping", TransportError::tcp_connect(SocketErrorKind::Kind::ConnectionRefused).to_error());
  auto out = ping();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(api_error_kind(out.error()), ErrorKind::Send);
  EXPECT_NE(out.error().find<TransportError>(), nullptr);
}

TEST_F(AuthFixture, OriginSdkHeader) {
  login();
  ASSERT_TRUE(run(session().send_with_sdk(new_request(Method::Get, "/tests/ping"), SdkDescriptor{"other", "1.0.0"})));
  ASSERT_TRUE(run(session().send(new_request(Method::Get, "/tests/ping"))));
  HttpReq with_header = new_request(Method::Get, "/tests/ping");
  with_header.headers.push_back({"x-qz-origin-sdk", "caller@0.0.1"});
  ASSERT_TRUE(ping(std::move(with_header)));
  auto sent = loop->requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(request_headers(sent[0], "x-qz-origin-sdk"), std::vector<std::string>{"other@1.0.0"});
  EXPECT_TRUE(request_headers(sent[1], "x-qz-origin-sdk").empty());
  EXPECT_EQ(request_headers(sent[2], "x-qz-origin-sdk"), (std::vector<std::string>{"caller@0.0.1", "kivo-core@1.2.3"}));
}

TEST_F(AuthFixture, IsAuthenticated) {
  struct Case {
    Auth auth;
    bool want;
  };
  const Case cases[] = {
      {Auth::none(), false},
      {Auth::anonymous("s", Tokens::access("A", "R")), false},
      {Auth::external("u", "s"), true},
      {Auth::internal("u", "s", Tokens::refresh("R")), true},
  };
  for (const Case& c : cases) {
    store->set(c.auth);
    EXPECT_EQ(run(session().is_authenticated()), c.want) << c.auth.debug();
  }
}

TEST_F(AuthFixture, DeleteSession) {
  // Not authenticated: nothing is sent and the unauthenticated session stays.
  store->set(Auth::anonymous("a", Tokens::access("A", "R")));
  base::testing::run_void(session().delete_session());
  EXPECT_TRUE(loop->requests().empty());
  EXPECT_FALSE(store->current().is_none());

  login();
  base::testing::run_void(session().delete_session());
  auto sent = loop->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, Method::Delete);
  EXPECT_EQ(request_path(sent[0]), "auth/v4");
  EXPECT_EQ(request_header(sent[0], "x-qz-origin-sdk"), "tavik@7.0.0");
  EXPECT_FALSE(service.session("s1").has_value());
  EXPECT_FALSE(run(session().is_authenticated()));

  // The service unreachable: the local session goes all the same.
  login(false, "s2");
  loop->fail("auth/v4", TransportError::tcp_connect(SocketErrorKind::Kind::ConnectionRefused).to_error());
  base::testing::run_void(session().delete_session());
  EXPECT_TRUE(store->current().is_none());
}

TEST_F(AuthFixture, RemoveSessionAuth) {
  store->set(Auth::internal("u", "s", Tokens::refresh("R")));
  EXPECT_FALSE(run(Session::remove_session_auth(session())).has_value());
  EXPECT_TRUE(store->current().is_none());
  int writes = store->writes();
  EXPECT_FALSE(run(Session::remove_session_auth(session())).has_value());
  EXPECT_EQ(store->writes(), writes) << "nothing stored, nothing written";

  store->set(Auth::anonymous("s", Tokens::access("A", "R")));
  auto creds = run(Session::remove_session_auth(session()));
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->uid, "s");
  EXPECT_FALSE(creds->user_id.has_value());
}

TEST_F(AuthFixture, SessionsFromTheClient) {
  EXPECT_FALSE(run(get_session(client(), SessionKey{})).has_value());
  store->set(Auth::anonymous("a", Tokens::access("A", "R")));
  EXPECT_TRUE(run(get_session(client(), SessionKey{})).has_value());
  EXPECT_TRUE(run(new_session(client(), SessionKey{})).has_value());
  store->set(Auth::external("u", "s"));
  auto exists = run(new_session(client(), SessionKey{}));
  ASSERT_FALSE(exists.has_value());
  EXPECT_NE(exists.error().find<SessionAlreadyExists>(), nullptr);
}

// ---------------------------------------------------------------------------
// Two processes sharing one session file

int child_sends(const std::string& service_path, const std::string& session_path) {
  FakeService service(service_path, /*fresh=*/false);
  auto loop = std::make_shared<FakeLoop>(service);
  auto store = std::make_shared<TestSessionStore>(session_path);
  auto ctx = std::make_shared<const AuthContext>(AuthContext{loop, std::string(kRedirect)});
  auto client = std::make_shared<const SessionClient>(SessionClient{store, ctx, SdkSet{}});
  Session session(client, SessionKey{});
  auto out = run(session.send_with_sdk(new_request(Method::Get, "/tests/ping"), kCoreSdk));
  return out.has_value() && out->status == 200 ? 0 : 1;
}

TEST(TwoProcesses, OneSessionFileOneRefresh) {
  std::string dir = base::make_test_temp_dir("tavik-sessions-");
  std::string service_path = dir + "/service.json";
  std::string session_path = dir + "/session.json";
  {
    FakeService service(service_path);
    SessionCredentials c = service.add_session("s1", "u1");
    TestSessionStore store(session_path);
    store.set(Auth::internal("u1", "s1", Tokens::access("stale", c.refresh_token.view(), c.scopes)));
    service.set_unauthorized_barrier(2);  // both see their 401 before either renews
  }
  pid_t children[2];
  for (pid_t& pid : children) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(child_sends(service_path, session_path));
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  FakeService service(service_path, /*fresh=*/false);
  EXPECT_EQ(service.refreshes(), 1);
  TestSessionStore store(session_path);
  Auth stored = run(store.read(SessionKey{}));
  EXPECT_EQ(stored, Auth::internal("u1", "s1", service.session("s1")->tokens()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavik
