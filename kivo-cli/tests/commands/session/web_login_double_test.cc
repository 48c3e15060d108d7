// The interactive login, the user-access record and the logout against the
// service double (tests/service), reached as a test environment through its
// CONNECT proxy (HTTPS_PROXY, with the run's own authority), the fork
// approved by the double's control interface in place of a browser.
#include "double_login_support.h"
#include "kivo-fs/file_system.h"
#include "kivo/account/user_access.h"
#include "kivo/auth/logout.h"
#include "kivo/auth/whole_session.h"
#include "kivo/crypto/local_crypto.h"

namespace kivo::cli {
namespace {

namespace fs = std::filesystem;
using testing::Double;

class WebLoginDoubleTest : public testing::DoubleLoginTest {};

// A web login of an account without an extra password: the fork is polled
// once it is approved, the session is stored in memory, held back from the
// session file until the caller has stored its files and writes it, and the
// key password of the browser's payload comes back.
TEST_F(WebLoginDoubleTest, WebLoginThroughTheProxyThenUserAccessAndLogout) {
  // A leftover unauthenticated session that the service no longer knows is
  // no obstacle: the login goes on without a word and replaces it.
  auth::change_stored_session(store_->copy(),
                              tavik::Auth::anonymous("stale-uid", tavik::Tokens::access("stale", "stale")));
  Login first = login("alice", "alice key password");
  ASSERT_TRUE(first.result.has_value()) << base::format_with_causes(first.result.error());
  EXPECT_EQ(first.result->key_password.view(), "alice key password");
  EXPECT_EQ(first.events, (std::vector<std::string>{"url", "poll 1/60", "success", "Login performed by alice@kivo.test"}));
  EXPECT_NE(first.result->client, nullptr);
  EXPECT_TRUE(fs::exists(session_dir_ + "/session.json"));
  EXPECT_EQ(count("GET /auth/sessions/forks 200"), 1u);
  // Every API request went through the proxy's tunnels.
  EXPECT_NE(double_->control("print(len(c.requests(method='CONNECT')))"), "0\n");
  EXPECT_EQ(double_->control("print(len(c.requests(via='direct')))"), "0\n");
  EXPECT_EQ(count("GET /kivo/v1/user/srp/info 200"), 0u);

  // The stored session is the approved one, with the product scope.
  std::optional<tavik::Auth> stored = auth::stored_session(store_->copy());
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->is_authenticated());
  EXPECT_FALSE(auth::has_no_kivo_entry(store_->copy()));
  std::string uid = *stored->uid();
  std::string sessions = double_->control("import json\nprint(json.dumps(c.sessions()))");
  EXPECT_NE(sessions.find(uid), std::string::npos);
  EXPECT_TRUE(auth::session_writes_held(store_->copy()));
  auto on_file = run(auth::load_session_store(storage_, key_provider_));
  ASSERT_TRUE(on_file.has_value());
  EXPECT_FALSE(*on_file && (*on_file)->auth && (*on_file)->auth->is_authenticated());

  // The caller stores the file the session needs, then writes the session.
  std::shared_ptr<kivo::fs::FileSystem> files = run(features_->file_system());
  const base::Bytes no_passphrases = {'[', ']'};
  auto sealed = run(encrypt_with_local_key(*features_, no_passphrases));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  ASSERT_TRUE(run(files->write(std::move(*sealed), std::string(auth::session_needed_file(AccountType::User)))));
  ASSERT_TRUE(run(auth::persist_session_after_login(*store_)));
  EXPECT_FALSE(auth::session_writes_held(store_->copy()));

  // A second login over it is refused, after the message.
  Login again = login("alice", "x");
  ASSERT_FALSE(again.result.has_value());
  EXPECT_EQ(again.result.error().message(), "Already authenticated");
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
  EXPECT_EQ(count("DELETE /auth/v4 200"), 1u);
}

// The extra password of an account that has one, from each source the
// credential provider reads, right and wrong.
TEST_F(WebLoginDoubleTest, ExtraPasswordFromTheEnvironmentOrAFile) {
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
    double_->control("c.clear_log()\n");
    set_env("OSTREL_KIVO_EXTRA_PASSWORD", c.env_password);
    if (c.file_content) {
      put(base_ + "/extra.txt", *c.file_content);
      set_env("OSTREL_KIVO_EXTRA_PASSWORD_FILE", base_ + "/extra.txt");
    } else {
      set_env("OSTREL_KIVO_EXTRA_PASSWORD_FILE", std::nullopt);
    }
    Login r = login("bob", "bob key password");
    if (c.succeeds) {
      ASSERT_TRUE(r.result.has_value()) << base::format_with_causes(r.result.error());
      EXPECT_EQ(r.result->key_password.view(), "bob key password");
      EXPECT_EQ(r.events, (std::vector<std::string>{"url", "poll 1/60", "success", "extra",
                                                    "Login performed by bob@kivo.test"}));
      EXPECT_EQ(count("POST /kivo/v1/user/srp/auth 200"), 1u);
      EXPECT_EQ(count("POST /auth/v4/refresh 200"), 1u);
      EXPECT_EQ(count("GET /tests/ping 200"), 1u);
      EXPECT_FALSE(auth::has_no_kivo_entry(store_->copy()));
      ASSERT_TRUE(run(logout_remote_session(*client_)).has_value());
    } else {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error().message(), "Error in extra password flow");
      EXPECT_EQ(r.events, (std::vector<std::string>{
                              "url", "poll 1/60", "success", "extra", "warning Incorrect extra password",
                              "warning Incorrect extra password", "warning Incorrect extra password",
                              "error Too many incorrect extra password attempts"}));
      EXPECT_EQ(count("POST /kivo/v1/user/srp/auth 400"), 3u);
      EXPECT_EQ(count("DELETE /auth/v4 200"), 1u);
      EXPECT_FALSE(run(tavik::get_session(*client_, tavik::SessionKey{})).has_value());
    }
  }
}

}  // namespace
}  // namespace kivo::cli
