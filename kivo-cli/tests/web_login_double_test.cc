// The interactive login, the user-access record and the logout against the
// service double (tests/service), reached as a test environment through its
// CONNECT proxy (HTTPS_PROXY, with the run's own authority), the fork
// approved by the double's control interface in place of a browser.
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
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "auth/cli_credential_provider.h"
#include "base/error_text.h"
#include "cli_test_support.h"
#include "features/cli_client_features.h"
#include "features/key_providers.h"
#include "kivo/auth/logout.h"
#include "kivo/auth/runtime_adapter.h"
#include "kivo/auth/tavik_store.h"
#include "kivo/auth/user_access.h"
#include "kivo/auth/web_login.h"
#include "storage/session_storage.h"
#include "tavik/client/client_sessions.h"
#include "tavik/common/sender/cookie_sender.h"
#include "tavik/cookie_store/shared_cookie_store.h"
#include "service_double.h"
#include "tavik/proxy.h"

extern char** environ;

namespace kivo::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Double = tavik::testing::ServiceDouble;
using tavik::testing::pem_to_der;
using tavik::testing::read_text;

// Approves the fork of the address it is shown, for `user`, with the key
// password `key_password`; records the other events.
class BrowserHandler final : public AuthEventHandler {
 public:
  // Just a reference to the double is kept, so the double must outlive the handler.
  BrowserHandler(const Double& d, std::string user, std::string key_password)
      : double_(d), user_(std::move(user)), key_password_(std::move(key_password)) {}
  std::vector<std::string> events;
  std::string approval;

  // The address goes through a file, so it needs no quoting in the control script. The unnamed
  // stream is closed at the end of its statement, which puts the text on disk before the double
  // opens it. The approval is done before this returns, so the first poll already finds the fork
  // approved.
  boost::asio::awaitable<base::Result<void>> on_web_login_url(base::SecretString url) override {
    events.push_back("url");
    std::string file = double_.state_dir + "/url.txt";
    std::ofstream(file) << url.view();
    // The user and the key password are put between single quotes in Python, so neither may hold a
    // quote or a backslash.
    approval = double_.control("print(c.approve_fork(url=open('" + file + "').read(), user='" + user_ +
                               "', key_password='" + key_password_ + "'))");
    fs::remove(file);
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<void>> on_poll_attempt(std::uint32_t a, std::uint32_t m) override {
    events.push_back("poll " + std::to_string(a) + "/" + std::to_string(m));
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<void>> on_web_login_success() override {
    events.push_back("success");
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<void>> on_info(std::string m) override {
    events.push_back("info " + m);
    co_return base::Result<void>{};
  }
  // This notes the request and hands nothing back; the password comes from the credential provider
  // in the login context.
  boost::asio::awaitable<base::Result<void>> on_extra_password_required() override {
    events.push_back("extra");
    co_return base::Result<void>{};
  }
  // Recorded as it is, without a word in front, unlike infos, warnings and errors.
  boost::asio::awaitable<base::Result<void>> on_login_performed(std::string m) override {
    events.push_back(m);
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<void>> on_warning(std::string m) override {
    events.push_back("warning " + m);
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<void>> on_error(std::string m) override {
    events.push_back("error " + m);
    co_return base::Result<void>{};
  }

 private:
  const Double& double_;
  std::string user_, key_password_;
};

// One line per logged API request: method, path and status.
const char* kLogLines = R"py(
for e in c.requests():
    print(e["method"], e["path"], e["status"])
)py";

// The double is started once for all tests, while storage, store and client are built anew for
// each. The client, the login and the checks share one session store, so a test can read directly
// what a login stored.
class WebLoginDoubleTest : public testing::CliTest {
 protected:
  // Held by a plain static pointer, since it is made before the first fixture object exists;
  // TearDownTestSuite stops and deletes it after the last test.
  static void SetUpTestSuite() { double_ = new Double(Double::start(KIVO_SOURCE_DIR)); }

  static void TearDownTestSuite() {
    double_->stop();
    delete double_;
  }

  void SetUp() override {
    CliTest::SetUp();
    ASSERT_FALSE(double_->proxy_url.empty()) << double_->log();
    double_->control("c.clear_faults()\nc.clear_log()\n");
    // Must be set before make_client(), which takes the proxy from the process environment.
    set_env("HTTPS_PROXY", double_->proxy_url);
    set_env("SSL_CERT_FILE", double_->ca_file);
    set_env("OSTREL_KIVO_KEY_PROVIDER", "fs");
    // Cleared so that no extra password from outside reaches the credential provider.
    set_env("OSTREL_KIVO_EXTRA_PASSWORD", std::nullopt);
    set_env("OSTREL_KIVO_EXTRA_PASSWORD_FILE", std::nullopt);
    fs::create_directories(session_dir_);
    key_provider_ = std::make_shared<FsKeyProvider>(session_dir_);
    auto features = run(new_cli_client_features(session_dir_, key_provider_));
    ASSERT_TRUE(features.has_value()) << features.error().message();
    features_ = *features;
    storage_ = std::make_shared<FileSessionStorage>(session_dir_ + "/session.json");
    store_ = auth::new_session_store(tavik::Env::atlas(), storage_, key_provider_,
                                     std::make_shared<auth::RuntimeAdapter>(runtime_->executor()));
    auto client = make_client();
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_.emplace(std::move(*client));
  }

  base::Result<tavik::Client> make_client() {
    auto app = tavik::parse_app_version("cli-kivo@2.8.1");
    if (!app) return std::unexpected(app.error());
    tavik::BaseBuilder builder(tavik::Env::atlas(), *app, "test-agent", runtime_->executor());
    builder.secure_random(tavik::os_secure_random());
    // The double's certificates come from an authority of its own, so connections to it would not
    // verify without this further root.
    builder.extra_roots({pem_to_der(read_text(double_->ca_file))});
    builder.proxies(tavik::proxy_settings_from_env(tavik::process_env()));
    // The adapter puts the client on store_, the same store that login() and the tests use, and
    // the cookie sink below is built on it as well.
    builder.session_store(std::make_shared<auth::TavikStore>(store_));
    auto sink = std::make_shared<auth::CookieSink>(store_);
    builder.cookie_sender(std::make_shared<tavik::JarCookieSender>(tavik::SharedCookieStore::hydrate(sink)));
    auto client = tavik::build_client(std::move(builder));
    // The driver runs beside the client on the same executor. It is started just when the build
    // succeeded, because a failed result holds no client to read.
    if (client) boost::asio::co_spawn(runtime_->executor(), tavik::client_driver(*client), boost::asio::detached);
    return client;
  }

  struct Login {
    // Starts as an error because a result has to hold something; login() replaces it.
    base::Result<auth::AuthenticateResult> result = base::fail("not run");
    std::vector<std::string> events;
  };
  Login login(const std::string& user, const std::string& key_password) {
    // A new handler for each login, so its events start empty.
    auto handler = std::make_shared<BrowserHandler>(*double_, user, key_password);
    auth::LoginContext context;
    context.session_storage = storage_;
    context.sdk = tavik::SdkVersion{"kivo-cli", "2.8.1"};
    context.local_key_provider = key_provider_;
    context.event_handler = handler;
    context.credential_provider = std::make_shared<CliCredentialProvider>();
    // Takes the place of the wait between polls and ends at once, so a repeated poll costs no
    // time.
    auth::LoginSleep no_wait = [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; };
    Login out;
    out.result = run(auth::authenticate(*client_, store_, features_, std::move(context), no_wait));
    out.events = handler->events;
    return out;
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(double_->control(kLogLines));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The whole line has to match, status included: "GET /auth/sessions/forks 200" leaves out polls
  // that got another answer.
  std::size_t count(const std::string& line) const {
    auto lines = log_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  static Double* double_;
  std::shared_ptr<LocalKeyProvider> key_provider_;
  std::shared_ptr<CliClientFeatures> features_;
  std::shared_ptr<FileSessionStorage> storage_;
  std::shared_ptr<auth::SharedSessionStore> store_;
  std::optional<tavik::Client> client_;
};

Double* WebLoginDoubleTest::double_ = nullptr;

// A web login of an account without an extra password: the fork is polled
// once it is approved, the session is stored and written to the session
// file, and the key password of the browser's payload comes back.
TEST_F(WebLoginDoubleTest, WebLoginThroughTheProxyThenUserAccessAndLogout) {
  // A leftover unauthenticated session that the service no longer knows is
  // no obstacle: the login goes on without a word and replaces it.
  auth::change_stored_session(store_->copy(),
                              tavik::Auth::anonymous("stale-uid", tavik::Tokens::access("stale", "stale")));
  Login first = login("alice", "alice key password");
  ASSERT_TRUE(first.result.has_value()) << base::format_with_causes(first.result.error());
  EXPECT_EQ(first.result->key_password.view(), "alice key password");
  // The approval happens within the url step, so one poll out of 60 is enough. There is no extra
  // event, as alice has no extra password.
  EXPECT_EQ(first.events, (std::vector<std::string>{"url", "poll 1/60", "success", "Login performed by alice@kivo.test"}));
  EXPECT_NE(first.result->client, nullptr);
  EXPECT_TRUE(fs::exists(session_dir_ + "/session.json"));
  EXPECT_EQ(count("GET /auth/sessions/forks 200"), 1u);
  // Every API request went through the proxy's tunnels.
  EXPECT_NE(double_->control("print(len(c.requests(method='CONNECT')))"), "0\n");
  // With tunnels opened and no direct request logged, nothing went round the proxy.
  EXPECT_EQ(double_->control("print(len(c.requests(via='direct')))"), "0\n");
  EXPECT_EQ(count("GET /kivo/v1/user/srp/info 200"), 0u);

  // The stored session is the approved one, with the product scope.
  std::optional<tavik::Auth> stored = auth::stored_session(store_->copy());
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->is_authenticated());
  EXPECT_FALSE(auth::has_no_kivo_entry(store_->copy()));
  // Copied now, to compare after the refused login and to look for on the service after the
  // logout.
  std::string uid = *stored->uid();
  std::string sessions = double_->control("import json\nprint(json.dumps(c.sessions()))");
  EXPECT_NE(sessions.find(uid), std::string::npos);

  // A second login over it is refused, after the message.
  Login again = login("alice", "x");
  ASSERT_FALSE(again.result.has_value());
  EXPECT_EQ(again.result.error().message(), "Already authenticated");
  // The refusal comes before an address is shown: there is no url event, so the key password given
  // to this login is not used.
  EXPECT_EQ(again.events,
            (std::vector<std::string>{"warning Client is already authenticated. Log out if you want to log in again"}));
  EXPECT_EQ(*auth::stored_session(store_->copy())->uid(), uid);

  // The user-access record: every call asks, the plan type is then cached.
  const KivoClient& kivo = *first.result->client;
  auto access = run(get_user_access(kivo));
  ASSERT_TRUE(access.has_value()) << base::format_with_causes(access.error());
  auto plan = run(get_plan_type(kivo));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, access->plan.plan_type);
  ASSERT_TRUE(run(get_user_access(kivo)).has_value());
  // Three calls but two requests: both get_user_access() calls go out, and get_plan_type() between
  // them answers from what the first one left.
  EXPECT_EQ(count("GET /kivo/v1/user/access 200"), 2u);

  // Logout ends the session on the service and in the store.
  auto out = run(logout_remote_session(*client_));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(count("DELETE /auth/v4 200"), 1u);
  EXPECT_FALSE(run(tavik::get_session(*client_, tavik::SessionKey{})).has_value());
  sessions = double_->control("import json\nprint(json.dumps(c.sessions()))");
  EXPECT_EQ(sessions.find(uid), std::string::npos);
  auto none = run(logout_remote_session(*client_));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Error getting client session");
  // The second logout stopped at the missing session, so the count stays at 1.
  EXPECT_EQ(count("DELETE /auth/v4 200"), 1u);
}

// The extra password of an account that has one, from each source the
// credential provider reads, right and wrong.
TEST_F(WebLoginDoubleTest, ExtraPasswordFromTheEnvironmentOrAFile) {
  // A field without a value clears its variable in the loop, so each case gives the provider
  // exactly one source to read.
  struct Case {
    std::string name;
    std::optional<std::string> env_password;
    std::optional<std::string> file_content;
    bool succeeds;
  };
  const Case cases[] = {
      {"right, from the environment", "bob extra secret", std::nullopt, true},
      {"right, from a file with a line end", std::nullopt, "bob extra secret\n", true},
      {"wrong three times", "not it", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request counts below are for one case, so the log starts empty each time.
    double_->control("c.clear_log()\n");
    set_env("OSTREL_KIVO_EXTRA_PASSWORD", c.env_password);
    if (c.file_content) {
      // The line end in the file is not part of the password; were it kept, this login would be
      // turned down.
      put(base_ + "/extra.txt", *c.file_content);
      set_env("OSTREL_KIVO_EXTRA_PASSWORD_FILE", base_ + "/extra.txt");
    } else {
      set_env("OSTREL_KIVO_EXTRA_PASSWORD_FILE", std::nullopt);
    }
    Login r = login("bob", "bob key password");
    if (c.succeeds) {
      ASSERT_TRUE(r.result.has_value()) << base::format_with_causes(r.result.error());
      EXPECT_EQ(r.result->key_password.view(), "bob key password");
      // The extra password is asked for after the web login has succeeded, and the login is
      // reported as performed once that password has been accepted.
      EXPECT_EQ(r.events, (std::vector<std::string>{"url", "poll 1/60", "success", "extra",
                                                    "Login performed by bob@kivo.test"}));
      EXPECT_EQ(count("POST /kivo/v1/user/srp/auth 200"), 1u);
      // One accepted password goes with one session refresh and one ping; a step done twice would
      // show in these counts.
      EXPECT_EQ(count("POST /auth/v4/refresh 200"), 1u);
      EXPECT_EQ(count("GET /tests/ping 200"), 1u);
      EXPECT_FALSE(auth::has_no_kivo_entry(store_->copy()));
      // Logs out so that the next case starts without a session, because a login over an
      // authenticated one is refused.
      ASSERT_TRUE(run(logout_remote_session(*client_)).has_value());
    } else {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error().message(), "Error in extra password flow");
      // The variable gives the same wrong text each time, so three attempts bring three warnings
      // and then the error that ends the flow.
      EXPECT_EQ(r.events, (std::vector<std::string>{
                              "url", "poll 1/60", "success", "extra", "warning Incorrect extra password",
                              "warning Incorrect extra password", "warning Incorrect extra password",
                              "error Too many incorrect extra password attempts"}));
      EXPECT_EQ(count("POST /kivo/v1/user/srp/auth 400"), 3u);
      // Giving up also logs out: the session from the web login is ended on the service and is
      // gone from the client, so it cannot be used without the extra password.
      EXPECT_EQ(count("DELETE /auth/v4 200"), 1u);
      EXPECT_FALSE(run(tavik::get_session(*client_, tavik::SessionKey{})).has_value());
    }
  }
}

}  // namespace
}  // namespace kivo::cli
