// Tests against the service double (tests/service), reached as a test
// environment through its CONNECT proxy (HTTPS_PROXY, with the run's own
// authority): the suite's double, a web login whose fork the double's
// control interface approves in place of a browser, and the request log.
#pragma once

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
#include "kivo/account/user_access.h"
#include "kivo/auth/first_time_setup.h"
#include "kivo/auth/logout.h"
#include "kivo/auth/runtime_adapter.h"
#include "kivo/auth/tavik_store.h"
#include "kivo/auth/web_login.h"
#include "service_double.h"
#include "storage/session_storage.h"
#include "tavik/client/client_sessions.h"
#include "tavik/common/sender/cookie_sender.h"
#include "tavik/cookie_store/shared_cookie_store.h"
#include "tavik/proxy.h"

namespace kivo::cli::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Double = tavik::testing::ServiceDouble;
using tavik::testing::pem_to_der;
using tavik::testing::read_text;

// Approves the fork of the address it is shown, for `user`, with the key
// password `key_password`; records the other events.
class BrowserHandler final : public AuthEventHandler {
 public:
  // Keeps a reference to the double, not a copy, so the double must outlive the handler.
  BrowserHandler(const Double& d, std::string user, std::string key_password)
      : double_(d), user_(std::move(user)), key_password_(std::move(key_password)) {}
  std::vector<std::string> events;
  // Holds the raw output of the approval script, line break included; login() copies only the
  // events, not this.
  std::string approval;

  boost::asio::awaitable<base::Result<void>> on_web_login_url(base::SecretString url) override {
    events.push_back("url");
    std::string file = double_.state_dir + "/url.txt";
    // The stream is a temporary that closes at the end of this statement, so the whole address is
    // on disk before the script opens the file.
    std::ofstream(file) << url.view();
    // Without a key password of the test's own, the double hands over the
    // user's real one.
    std::string password = key_password_.empty() ? "" : ", key_password='" + key_password_ + "'";
    // User "ann" with key password "pw" gives user='ann', key_password='pw'. Both are pasted into
    // single-quoted Python strings, so neither may hold a quote or a backslash; the address goes
    // through the file and needs no quoting.
    approval = double_.control("print(c.approve_fork(url=open('" + file + "').read(), user='" + user_ + "'" +
                               password + "))");
    // The name is the same for each login on this double, so two logins must not run at the same
    // time.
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
  boost::asio::awaitable<base::Result<void>> on_extra_password_required() override {
    events.push_back("extra");
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<base::Result<void>> on_login_performed(std::string m) override {
    // Recorded without a prefix, unlike warnings and errors: a test compares with the bare
    // message.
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
inline const char* kLogLines = R"py(
for e in c.requests():
    print(e["method"], e["path"], e["status"])
)py";

// The double is shared by the whole suite, while the key provider, features, storage, store and
// client are made anew for each test. What a test changes in the double beyond its faults and log
// is still there for the next test.
class DoubleLoginTest : public CliTest {
 protected:
  // Starts the suite's double with `scenario`; call from SetUpTestSuite.
  static void start_double(const std::string& scenario = "basic") {
    // A fixture that needs another scenario declares its own SetUpTestSuite, which hides the one
    // below, and calls this once from there.
    double_ = new Double(Double::start(KIVO_SOURCE_DIR, scenario));
  }
  static void SetUpTestSuite() { start_double(); }

  static void TearDownTestSuite() {
    double_->stop();
    delete double_;
  }

  void SetUp() override {
    CliTest::SetUp();
    ASSERT_FALSE(double_->proxy_url.empty()) << double_->log();
    // Earlier tests of the suite used the same double; without this their faults would still act
    // and their requests would be counted here.
    double_->control("c.clear_faults()\nc.clear_log()\n");
    // Must come before make_client(), which reads the proxy from the process environment.
    set_env("HTTPS_PROXY", double_->proxy_url);
    set_env("SSL_CERT_FILE", double_->ca_file);
    set_env("OSTREL_KIVO_KEY_PROVIDER", "fs");
    // Unset, so that values in the shell the tests are started from do not reach the login.
    set_env("OSTREL_KIVO_EXTRA_PASSWORD", std::nullopt);
    set_env("OSTREL_KIVO_EXTRA_PASSWORD_FILE", std::nullopt);
    fs::create_directories(session_dir_);
    // The features, the store and the login context all get this one provider, and so the same
    // local key, kept as a file in the directory made just above.
    key_provider_ = std::make_shared<FsKeyProvider>(session_dir_);
    auto features = run(new_cli_client_features(session_dir_, key_provider_));
    ASSERT_TRUE(features.has_value()) << features.error().message();
    features_ = *features;
    storage_ = std::make_shared<FileSessionStorage>(session_dir_ + "/session.json");
    store_ = auth::new_session_store(tavik::Env::atlas(), storage_, key_provider_,
                                     std::make_shared<auth::RuntimeAdapter>(rt_->executor()));
    auto client = make_client();
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_.emplace(std::move(*client));
  }

  // Needs store_ and the proxy variable in place. A test may call it again: the further client
  // works on the same store_, as a second run of the program on one session would.
  base::Result<tavik::Client> make_client() {
    auto app = tavik::parse_app_version("cli-kivo@2.8.1");
    if (!app) return std::unexpected(app.error());
    tavik::BaseBuilder builder(tavik::Env::atlas(), *app, "test-agent", rt_->executor());
    builder.secure_random(tavik::os_secure_random());
    // The run's own authority is in no system root list, so TLS through the proxy would fail
    // without this.
    builder.extra_roots({pem_to_der(read_text(double_->ca_file))});
    builder.proxies(tavik::proxy_settings_from_env(tavik::process_env()));
    builder.session_store(std::make_shared<auth::TavikStore>(store_));
    // Cookies go to the same store as the session, so the two are kept together.
    auto sink = std::make_shared<auth::CookieSink>(store_);
    builder.cookie_sender(std::make_shared<tavik::JarCookieSender>(tavik::SharedCookieStore::hydrate(sink)));
    auto client = tavik::build_client(std::move(builder));
    // Spawned only for a client that was built; a build error goes back to the caller as it is.
    // Detached, so nothing waits for the driver or sees its result.
    if (client) boost::asio::co_spawn(rt_->executor(), tavik::client_driver(*client), boost::asio::detached);
    return client;
  }

  struct Login {
    // Starts as a failure, so a login that never ran cannot pass for a success.
    base::Result<auth::AuthenticateResult> result = base::fail("not run");
    std::vector<std::string> events;
  };
  // Reports a failed login in the result instead of failing the test, so refusals can be tested
  // too. A second call in one test starts from whatever the first left in the store.
  Login login(const std::string& user, const std::string& key_password) {
    auto handler = std::make_shared<BrowserHandler>(*double_, user, key_password);
    auth::LoginContext context;
    context.session_storage = storage_;
    context.sdk = tavik::SdkVersion{"kivo-cli", "2.8.1"};
    context.local_key_provider = key_provider_;
    context.event_handler = handler;
    context.credential_provider = std::make_shared<CliCredentialProvider>();
    // Ignores the seconds asked for and returns at once, so polling costs the test no real time.
    auth::LoginSleep no_wait = [](std::chrono::seconds) -> boost::asio::awaitable<void> { co_return; };
    Login out;
    out.result = run(auth::authenticate(*client_, store_, features_, std::move(context), no_wait));
    // Read after run() has returned; the handler is still held here although the context was moved
    // away.
    out.events = handler->events;
    return out;
  }

  // A web login as `user`, then the first-time set-up with the user's key
  // password: a client that opens the user's shares, folders and items.
  std::shared_ptr<KivoClient> logged_in(const std::string& user) {
    Login done = login(user, "");
    // EXPECT, as ASSERT needs a function returning void; callers must therefore check for null.
    // The streamed error() is evaluated only on failure, when there is an error to read.
    EXPECT_TRUE(done.result.has_value()) << base::format_with_causes(done.result.error());
    if (!done.result) return nullptr;
    auto set_up = run(first_time_setup(*done.result->client,
                                       FirstTimeSetupInput::key_password(std::move(done.result->key_password))));
    EXPECT_TRUE(set_up.has_value()) << base::format_with_causes(set_up.error());
    return set_up ? done.result->client : nullptr;
  }

  // What a control script prints, without the last line break.
  static std::string py(const std::string& script) {
    // Takes off one break only: "a\n\n" becomes "a\n", and empty output stays empty.
    std::string out = double_->control(script);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::vector<std::string> log_lines() const {
    // Covers the requests since SetUp cleared the log, one entry such as "GET /a 200" each, and
    // asks the double afresh on each call.
    std::vector<std::string> lines;
    std::istringstream in(double_->control(kLogLines));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t count(const std::string& line) const {
    auto lines = log_lines();
    // Compares whole lines, so "GET /a 200" does not count a "GET /a 404".
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  static inline Double* double_ = nullptr;
  std::shared_ptr<LocalKeyProvider> key_provider_;
  std::shared_ptr<CliClientFeatures> features_;
  std::shared_ptr<FileSessionStorage> storage_;
  std::shared_ptr<auth::SharedSessionStore> store_;
  std::optional<tavik::Client> client_;
};

}  // namespace kivo::cli::testing
