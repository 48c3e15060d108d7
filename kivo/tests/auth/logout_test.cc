/*
 * Runs logout_remote_session on a real client wired to an in-memory session store and cookie jar,
 * then checks what is left in both. The cases are a session that is not logged in, no session at
 * all, and a logged-in session whose server cannot be reached. LogoutClient sets up the runtime,
 * client and cookie for each test and takes them down again at its end.
 */
#include "kivo/auth/logout.h"

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/testing/run.h"
#include "tavik/client/client_sessions.h"
#include "tavik/common/sender/cookie_sender.h"
#include "tavik/cookie_store/shared_cookie_store.h"
#include "test_session_store.h"

namespace kivo {
namespace {


// Loads nothing and drops what it is given, so the jar lives in memory and no cookie passes from
// one test to another.
class NoPersister final : public tavik::CookiePersister {
 public:
  std::vector<tavik::StoredCookie> load_cookies() override { return {}; }
  void store_cookies(std::vector<tavik::StoredCookie>) override {}
};

// A client whose only server refuses connections, so that nothing it sends
// could succeed, with a session store and a jar holding one cookie.
struct LogoutClient : base::testing::RuntimeFixture {
  std::shared_ptr<tavik::testing::TestSessionStore> store = std::make_shared<tavik::testing::TestSessionStore>();
  std::shared_ptr<tavik::SharedCookieStore> cookies =
      std::make_shared<tavik::SharedCookieStore>(tavik::CookieJar{}, std::make_shared<NoPersister>());
  std::optional<tavik::Client> client;

  LogoutClient() {
    rt_ = std::move(*base::Runtime::build(2));
    auto server = tavik::parse_endpoint_url("https://127.0.0.1:1/api");
    auto app = tavik::parse_app_version("cli-kivo@2.8.1");
    tavik::BaseBuilder builder(tavik::Env::custom(std::make_shared<tavik::StaticServersEnv>(
                                   std::vector<tavik::Server>{*server})),
                               *app, "test-agent", rt_->executor());
    builder.secure_random(tavik::os_secure_random());
    builder.session_store(store);
    // The sender shares the fixture's jar, so the tests inspect the same cookies that the client
    // works with.
    builder.cookie_sender(std::make_shared<tavik::JarCookieSender>(cookies));
    auto built = tavik::build_client(std::move(builder));
    // A constructor cannot use gtest's ASSERT macros, which return from the function, so a failed
    // build is thrown instead.
    if (!built) throw std::runtime_error(built.error().message());
    client.emplace(std::move(*built));
    // The cookie is put in as if a response had set it. Max-Age gives it an hour, so it does not
    // expire while a test runs.
    std::vector<tavik::Header> headers = {{"Set-Cookie", "Session-Id=abc; Max-Age=3600"}};
    tavik::store_response_cookies(*cookies, *tavik::parse_url("https://127.0.0.1/api/x"), headers);
  }
  ~LogoutClient() {
    // The client was built on this runtime's executor, so it is destroyed before the runtime shuts
    // down.
    client.reset();
    rt_->shutdown();
  }
};

TEST(Logout, UnauthenticatedSessionSendsNothingAndEmptiesTheJar) {
  LogoutClient c;
  c.store->set(tavik::Auth::anonymous("anon", tavik::Tokens::access("a", "r")));
  // Confirms that the cookie is there beforehand; without this, the empty jar checked below would
  // prove nothing.
  ASSERT_EQ(c.cookies->jar()->size(), 1u);
  auto out = c.run(logout_remote_session(*c.client));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(c.cookies->jar()->empty());
  // The unauthenticated session is left as it was: nothing was sent to end it.
  EXPECT_FALSE(c.store->current().is_none());
}

TEST(Logout, NoSessionChangesNothing) {
  LogoutClient c;
  auto out = c.run(logout_remote_session(*c.client));
  // Without a session the call fails at its first step, and the cookie stays in the jar, in
  // contrast to the other two tests.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Error getting client session");
  EXPECT_EQ(c.cookies->jar()->size(), 1u);
}

// The service cannot be reached: the logout still succeeds, and the session
// is gone from the store.
TEST(Logout, UnreachableServiceStillEndsTheLocalSession) {
  LogoutClient c;
  c.store->set(tavik::Auth::internal("u", "s", tavik::Tokens::access("a", "r", {"kivo"})));
  // The refused connection is not reported to the caller, so success here does not mean that the
  // service ended the session.
  auto out = c.run(logout_remote_session(*c.client));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(c.store->current().is_none());
  EXPECT_TRUE(c.cookies->jar()->empty());
}

}  // namespace
}  // namespace kivo
