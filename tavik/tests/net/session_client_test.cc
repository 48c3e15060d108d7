// Sessions of a real client against the service double (tests/service),
// started by the test on 127.0.0.1 with its own authority for this run.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "service_double.h"
#include "tavik/client/client_sessions.h"
#include "tavik/common/sender/cookie_sender.h"
#include "test_session_store.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Double = testing::ServiceDouble;
using testing::pem_to_der;
using testing::read_text;

// Keeps nothing: the jar lives for one test.
class NoPersister final : public CookiePersister {
 public:
  std::vector<StoredCookie> load_cookies() override { return {}; }
  void store_cookies(std::vector<StoredCookie>) override {}
};

// One line per logged API request: method, path, status, the "x-qz-uid"
// header and the bearer token ("-" where absent).
const char* kLogLines = R"py(
for e in c.requests():
    h = {k.lower(): v for k, v in e["headers"]}
    auth = h.get("authorization", "-")
    print(e["method"], e["path"], e["status"], h.get("x-qz-uid", "-"),
          auth[len("Bearer "):] if auth.startswith("Bearer ") else "-")
)py";

class SessionClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { double_ = new Double(Double::start(TAVIK_REPO_DIR)); }

  static void TearDownTestSuite() {
    double_->stop();
    delete double_;
  }

  void SetUp() override {
    ASSERT_FALSE(double_->api_url.empty()) << double_->log();
    double_->control("c.clear_faults()\nc.clear_log()\nc.settings(session_cookie=False)\n");
    auto rt = base::Runtime::build(2);
    ASSERT_TRUE(rt.has_value());
    runtime_ = std::move(*rt);
  }

  base::Result<Client> make_client() {
    auto server = parse_endpoint_url(double_->api_url);
    if (!server) return std::unexpected(server.error());
    auto app = parse_app_version("linux-kivo@2.8.1");
    if (!app) return std::unexpected(app.error());
    BaseBuilder builder(Env::custom(std::make_shared<StaticServersEnv>(std::vector<Server>{*server})), *app,
                        "test-agent", runtime_->executor());
    builder.secure_random(os_secure_random());
    builder.extra_roots({pem_to_der(read_text(double_->ca_file))});
    builder.session_store(store_);
    builder.cookie_sender(std::make_shared<JarCookieSender>(cookies_));
    auto client = build_client(std::move(builder));
    if (client) boost::asio::co_spawn(runtime_->executor(), client_driver(*client), boost::asio::detached);
    return client;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(double_->control(kLogLines));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static Double* double_;
  std::unique_ptr<base::Runtime> runtime_;
  std::shared_ptr<testing::TestSessionStore> store_ = std::make_shared<testing::TestSessionStore>();
  std::shared_ptr<SharedCookieStore> cookies_ = std::make_shared<SharedCookieStore>(CookieJar{}, std::make_shared<NoPersister>());
};

Double* SessionClientTest::double_ = nullptr;

// An endpoint that an unauthenticated session may call.
constexpr LiteralPath kForksPath = "auth/sessions/forks";

TEST_F(SessionClientTest, UnauthenticatedSessionCarriesItsTokensAndRenewsAfter401) {
  auto client = make_client();
  ASSERT_TRUE(client.has_value()) << client.error().message();

  auto session = runtime_->block_on(new_session(*client, SessionKey{}));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_FALSE(runtime_->block_on(get_session(*client, SessionKey{})).has_value());

  auto first = runtime_->block_on(session->send(new_request(Method::Get, kForksPath)));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 200);

  Auth created = store_->current();
  ASSERT_NE(created.uid(), nullptr);
  ASSERT_NE(created.tokens(), nullptr);
  ASSERT_NE(created.tokens()->acc_tok(), nullptr);
  std::string uid = *created.uid();
  std::string token(created.tokens()->acc_tok()->view());
  EXPECT_TRUE(runtime_->block_on(get_session(*client, SessionKey{})).has_value());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "POST /auth/v4/sessions 200 - -",
                             "GET /auth/sessions/forks 200 " + uid + " " + token,
                         }));

  double_->control("c.clear_log()\nc.add_fault({'status': 401}, method='GET', path='/auth/sessions/forks')\n");
  auto second = runtime_->block_on(session->send(new_request(Method::Get, kForksPath)));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->status, 200);

  Auth renewed = store_->current();
  ASSERT_NE(renewed.tokens(), nullptr);
  ASSERT_NE(renewed.tokens()->acc_tok(), nullptr);
  std::string new_token(renewed.tokens()->acc_tok()->view());
  EXPECT_NE(new_token, token);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "GET /auth/sessions/forks 401 " + uid + " " + token,
                             "POST /auth/v4/refresh 200 " + uid + " -",
                             "GET /auth/sessions/forks 200 " + uid + " " + new_token,
                         }));
}

// The jar registered through the builder keeps the service's Session-Id and
// sends it back with the following requests.
TEST_F(SessionClientTest, JarCookiesReachTheService) {
  double_->control("c.settings(session_cookie=True)\n");
  auto client = make_client();
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto session = runtime_->block_on(new_session(*client, SessionKey{}));
  ASSERT_TRUE(session.has_value()) << session.error().message();
  for (int i = 0; i < 2; ++i) {
    auto res = runtime_->block_on(session->send(new_request(Method::Get, kForksPath)));
    ASSERT_TRUE(res.has_value()) << res.error().message();
  }
  // Whether each request carried a Session-Id cookie.
  std::string carried = double_->control(R"py(
for e in c.requests():
    h = {k.lower(): v for k, v in e["headers"]}
    print(e["method"], e["path"], "Session-Id=" in h.get("cookie", ""))
)py");
  EXPECT_EQ(carried,
            "POST /auth/v4/sessions False\n"
            "GET /auth/sessions/forks True\n"
            "GET /auth/sessions/forks True\n");
}

}  // namespace
}  // namespace tavik
