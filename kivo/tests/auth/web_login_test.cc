/*
 * Drives the web login from the URL it shows to the credentials it returns, and checks the URL
 * format and the payload decryption on their own as well. In the full flow a scripted service
 * answers the fork request and the polls, a recording handler notes each step, and a fake sleep
 * notes the waits. The key travels only in the URL given to the handler, so the scripted service
 * takes it from there to seal the payload that the login must open. The last test looks at how the
 * stored scopes decide whether an extra password is needed.
 */
#include "kivo/auth/web_login.h"

#include <gtest/gtest.h>

#include "base/error_text.h"
#include "base/testing/error_chain.h"
#include "kivo/auth/environment.h"
#include "login_test_support.h"

namespace kivo::auth {
namespace {

using namespace testing;
using base::testing::run;

// Gives 32 bytes that all differ, so a swapped or dropped byte changes the expected base64 text.
base::Bytes counting_key() {
  base::Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

std::string test_account_host() { return "account." + std::string(tavik::test_domain()); }

TEST(WebLoginUrl, EachEnvironmentGetsItsAccountHost) {
  // The payload joins 0, the user code, the base64 key and the app name with ":". Escaping turns
  // each ":" into %3A and the "=" that pads the key into %3D.
  const base::Bytes key = counting_key();
  // base64 of 0..31 is "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=".
  const std::string fragment = "0%3AUC-1%3AAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D%3Acli-kivo";
  struct Case {
    tavik::Env env;
    std::string expected;
  };
  // A scientist environment puts its name between "account." and the test domain, as in
  // account.blue, while atlas uses the test domain directly.
  const Case cases[] = {
      {tavik::Env::prod(),
       "https://account." + std::string(tavik::production_domain()) + "/desktop/login?app=kivo#payload=" + fragment},
      {tavik::Env::atlas(), "https://" + test_account_host() + "/desktop/login?app=kivo#payload=" + fragment},
      {tavik::Env::scientist("blue"),
       "https://account.blue." + std::string(tavik::test_domain()) + "/desktop/login?app=kivo#payload=" + fragment},
  };
  for (const Case& c : cases) {
    auto url = build_web_login_url(c.env, "cli-kivo", "UC-1", key);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->view(), c.expected);
  }
}

TEST(WebLoginUrl, FragmentHoldsOnlyUnreservedCharactersAndUpperCaseEscapes) {
  base::Bytes key(32, 0xFB);  // base64 "+/v7..." brings "+" and "/"
  // The user code brings in ":", a space and "/", and the key brings in "+" and "/", so several
  // kinds of reserved characters go through the escaping.
  auto url = build_web_login_url(tavik::Env::atlas(), "cli-kivo", "a:b c/d", key);
  ASSERT_TRUE(url.has_value());
  std::string text(url->view());
  // "#payload=" is 9 characters long, so the text kept starts right after the "=".
  std::string fragment = text.substr(text.find("#payload=") + 9);
  for (std::size_t i = 0; i < fragment.size(); ++i) {
    char c = fragment[i];
    bool unreserved = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    if (c == '%') {
      // An escape needs two more characters: a "%" at i is complete only if i + 2 is still a valid
      // index. The assert stops the test before a cut-off escape is read.
      ASSERT_LE(i + 2, fragment.size() - 1);
      for (char h : fragment.substr(i + 1, 2)) EXPECT_TRUE(std::isdigit(h) || (h >= 'A' && h <= 'F')) << fragment;
      // Skips the two hex digits; the loop's own ++i then steps past the "%".
      i += 2;
    } else {
      EXPECT_TRUE(unreserved) << c << " in " << fragment;
    }
  }
  EXPECT_NE(fragment.find("a%3Ab%20c%2Fd"), std::string::npos) << fragment;
  // Three bytes of 0xFB split into the 6-bit values 62, 63, 47 and 59, which are "+/v7" in base64.
  // The key text therefore starts with %2B%2F.
  EXPECT_NE(fragment.find("%2B%2F"), std::string::npos) << fragment;
  auto plain = build_web_login_url(tavik::Env::atlas(), "cli-kivo", "UC", key);
  // Reads the key back out of a URL with the helper that the scripted service uses further down,
  // so the login tests can rely on it.
  EXPECT_EQ(testing::fork_key_of(std::string(plain->view())), key);
}

TEST(WebLoginUrl, CustomEnvironmentsAndUnreadableAppNamesAreRefused) {
  // The other arguments are ones that other tests build a URL from, so the environment alone
  // causes the refusal.
  auto custom = build_web_login_url(tavik::Env::custom(custom_env_server_provider(CustomEnv::localhost())),
                                    "cli-kivo", "UC", counting_key());
  ASSERT_FALSE(custom.has_value());
  EXPECT_EQ(custom.error().message(), "Web login is not supported for custom environments");
  auto named = build_web_login_url(tavik::Env::scientist("blue"), "no version here@", "UC", counting_key());
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().message(), "Invalid AppName");
  // The message does not say what is wrong with the name, so the underlying error has to stay
  // attached as its cause.
  EXPECT_NE(named.error().cause(), nullptr);
}

// Pins the order of the checks: base64, minimum length, key length, decryption, then JSON. Each
// row passes the earlier checks and fails at the one it names. The row with 15 bytes and a 31-byte
// key fails two checks and must report the length of the payload.
TEST(ForkPayload, ChecksInOrder) {
  const base::Bytes key = counting_key();
  base::Bytes other_key(32, 7);
  auto b64 = [](const base::Bytes& b) { return base::base64_encode(b); };
  base::Bytes sealed = seal_fork_payload(key, R"({"keyPassword":"kp-1"})");
  base::Bytes tampered = sealed;
  // Flips one bit in the last byte of a copy, so `sealed` stays valid for the other rows.
  tampered.back() ^= 1;
  struct Case {
    std::string name;
    base::Bytes key;
    std::string payload;
    std::string expected;  // the key password, or the error with its causes
  };
  // In the row with non-canonical padding, the "B" before "==" sets a bit that belongs to no
  // output byte, and the decoder must refuse it. 16 bytes is the shortest payload to get past the
  // length check, so it fails only at decryption. In the JSON, extra members are ignored and an
  // empty password is accepted, but a different letter case or a repeated keyPassword is an error.
  const std::vector<Case> cases = {
      {"sealed", key, b64(sealed), "kp-1"},
      {"extra members", key, b64(seal_fork_payload(key, R"({"other":1,"keyPassword":"kp-2","x":[]})")), "kp-2"},
      {"empty password", key, b64(seal_fork_payload(key, R"({"keyPassword":""})")), ""},
      {"not base64", key, "not base64!", "Error decoding payload"},
      {"padding not canonical", key, "AAAAAAAAAAAAAAAAAAAAAB==", "Error decoding payload"},
      {"15 bytes", key, b64(base::Bytes(15, 1)), "Payload is too short"},
      {"15 bytes, bad key", base::Bytes(31, 1), b64(base::Bytes(15, 1)), "Payload is too short"},
      {"bad key length", base::Bytes(31, 1), b64(sealed), "Invalid encryption key length"},
      {"16 bytes", key, b64(base::Bytes(16, 1)), "Error decrypting payload: Error"},
      {"31 bytes", key, b64(base::Bytes(31, 1)), "Error decrypting payload: Error"},
      {"tag changed", key, b64(tampered), "Error decrypting payload: Error"},
      {"other key", other_key, b64(sealed), "Error decrypting payload: Error"},
      {"no keyPassword", key, b64(seal_fork_payload(key, R"({"KeyPassword":"x"})")), "Error parsing payload"},
      {"keyPassword twice", key, b64(seal_fork_payload(key, R"({"keyPassword":"a","keyPassword":"b"})")),
       "Error parsing payload"},
      {"not JSON", key, b64(seal_fork_payload(key, "keyPassword")), "Error parsing payload"},
  };
  for (const Case& c : cases) {
    auto got = decrypt_fork_payload(c.key, c.payload);
    if (got) {
      // One expected text serves both outcomes. A payload refused by mistake yields its error
      // message instead of the password, and the comparison in the other branch fails.
      EXPECT_EQ(got->key_password.view(), c.expected) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.expected) << c.name << ": " << base::format_with_causes(got.error());
    }
  }
}

// The service side of a fork, scripted: the fork answer, then one entry per
// poll (a status, or 0 for a send failure); a 200 poll answers with the
// payload sealed under the key the handler saw.
struct ForkScript {
  std::uint16_t fork_status = 200;
  std::string fork_body = R"({"Code":1000,"UserCode":"UC-9","Selector":"sel-1"})";
  // Once the list runs out, each further poll gets 422, so an empty list means the fork is never
  // approved.
  std::vector<std::uint16_t> polls;
  std::string session_body;  // empty: a well-formed approved session
  // Sealed only when a poll answers 200 and session_body is empty; otherwise it has no effect.
  std::string plaintext = R"({"keyPassword":"the key password"})";
};

struct WebLoginRun {
  // Holds a failure until the login has run, so a result that was never set cannot pass for a
  // success.
  base::Result<WebLoginResult> result = base::fail("not run");
  std::vector<std::string> events;
  std::vector<std::string> paths;
  std::vector<long> sleeps;
};

// Runs one login from start to end and returns what the handler, the service and the sleep
// recorded. `fail_on` names the handler step that refuses; empty means that none does.
WebLoginRun run_web_login(const ForkScript& script, tavik::Env env = tavik::Env::atlas(),
                          std::string fail_on = {}) {
  auto handler = std::make_shared<RecordingHandler>();
  handler->fail_on = std::move(fail_on);
  std::size_t poll = 0;
  auto loop_script = [&](const std::string& path, const HttpReq&) -> base::Result<HttpRes> {
    if (path == "auth/sessions/forks") return answer(script.fork_status, script.fork_body);
    // The selector comes from the fork answer, so a login that polls under another one gets 404.
    if (path != "auth/sessions/forks/sel-1") return answer(404);
    std::uint16_t status = poll < script.polls.size() ? script.polls[poll] : 422;
    // Counts send failures too, so each entry of the list is used for exactly one attempt.
    ++poll;
    // A failed result instead of an HTTP answer, which is how the login sees a request that never
    // got through.
    if (status == 0) return base::fail("connection refused");
    if (status != 200) return answer(status, R"({"Code":2501,"Error":"Fork not yet approved"})");
    if (!script.session_body.empty()) return answer(200, script.session_body);
    // The handler must have been given the URL before this point, because the key is taken from
    // it.
    base::Bytes key = fork_key_of(handler->url);
    std::string payload = base::base64_encode(seal_fork_payload(key, script.plaintext));
    // The scopes are out of order and "full" is listed twice, so the test of the approved fork
    // also covers how the list is read.
    return answer(200, R"({"Code":1000,"Payload":")" + payload +
                           R"(","Scopes":["locked","full","full","self"],"UID":"uid-2","UserID":"user-2",)"
                           R"("AccessToken":"acc-2","RefreshToken":"ref-2","LocalID":0})");
  };
  ScriptedSession s(loop_script, tavik::Auth::anonymous("anon", tavik::Tokens::access("acc-0", "ref-0")));
  WebLoginRun out;
  // Notes the wait and returns at once, so even the run into the 600-second timeout takes no real
  // time.
  LoginSleep sleep = [&out](std::chrono::seconds d) -> boost::asio::awaitable<void> {
    out.sleeps.push_back(static_cast<long>(d.count()));
    co_return;
  };
  out.result = run(perform_web_login(s.session(), std::move(env), "cli-kivo", handler, sleep));
  out.events = handler->events;
  out.paths = s.loop->paths();
  return out;
}

// "ok", or the message and its causes joined by ": " as the reports show them.
std::string chain(const base::Result<WebLoginResult>& r) { return base::testing::chain(r, ": "); }

TEST(WebLogin, ApprovedForkGivesCredentialsAndKeyPassword) {
  ForkScript script;
  script.polls = {422, 422, 200};
  WebLoginRun r = run_web_login(script);
  ASSERT_TRUE(r.result.has_value()) << chain(r.result);
  const tavik::SessionCredentials& c = r.result->credentials;
  EXPECT_EQ(c.uid, "uid-2");
  EXPECT_EQ(c.user_id, std::optional<std::string>("user-2"));
  EXPECT_EQ(c.access_token.view(), "acc-2");
  EXPECT_EQ(c.refresh_token.view(), "ref-2");
  // The answer listed locked, full, full, self. Order and repetition must not matter, and three
  // scopes are left.
  EXPECT_EQ(c.scopes, (tavik::Scopes{"full", "locked", "self"}));
  EXPECT_EQ(r.result->key_password.view(), "the key password");
  EXPECT_EQ(r.events, (std::vector<std::string>{"url", "poll 1/60", "poll 2/60", "poll 3/60", "success"}));
  // Three polls need two waits: the login waits after each pending answer and not after the
  // approval.
  EXPECT_EQ(r.sleeps, (std::vector<long>{10, 10}));
  EXPECT_EQ(r.paths, (std::vector<std::string>{"GET auth/sessions/forks", "GET auth/sessions/forks/sel-1",
                                               "GET auth/sessions/forks/sel-1", "GET auth/sessions/forks/sel-1"}));
}

// The failure counter counts send failures in a row; any answer restarts it.
TEST(WebLogin, PollLoopCountsConsecutiveSendFailures) {
  // A send failure is followed by a 5-second wait and a pending answer by 10 seconds, so the
  // recorded sleeps show how each attempt was taken.
  struct Case {
    std::string name;
    std::vector<std::uint16_t> polls;
    std::string expected;
    std::vector<long> sleeps;
  };
  std::vector<std::uint16_t> pending59(59, 422);
  // Fills the front with pending answers up to 60 entries, so the tail lands on the last attempts.
  // with_last({0, 0}) gives 58 times 422 and then two failures.
  auto with_last = [&](std::vector<std::uint16_t> tail) {
    std::vector<std::uint16_t> v(60 - tail.size(), 422);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // Sixty attempts have 59 waits between them, since nothing follows the last one.
  std::vector<long> tens59(59, 10);
  // 600 is sixty attempts at ten seconds each. The text is the same when some of the waits were
  // the shorter ones.
  const std::string timeout =
      "Error in web login flow: Error polling for authentication: Authentication timed out after 600 seconds";
  // In the first row the count goes 1, 2 and waits 5 seconds each time, the 422 sets it back to 0
  // and waits 10, and the next two failures reach only 2 again before the approval. Without the
  // restart, the fourth entry would be the third failure and end the login.
  const std::vector<Case> cases = {
      {"two failures, an answer, two failures, approval", {0, 0, 422, 0, 0, 200}, "ok", {5, 5, 10, 5, 5}},
      {"three failures in a row", {422, 0, 0, 0}, "three", {10, 5, 5}},
      {"sixty pending answers", std::vector<std::uint16_t>(60, 422), timeout, tens59},
      {"a failure on the last attempt", with_last({0}), timeout, tens59},
      {"a second failure on the last attempt", with_last({0, 0}), timeout,
       [&] {
         // 58 pending answers wait 10 seconds each, the failure on attempt 59 waits 5, and attempt
         // 60 ends in the timeout without a wait.
         std::vector<long> v(58, 10);
         v.push_back(5);
         return v;
       }()},
      {"a third failure on the last attempt", with_last({0, 0, 0}), "three",
       [&] {
         // Attempts 58 and 59 fail and wait 5 seconds each. The failure on attempt 60 is the third
         // in a row, and that error wins over the timeout.
         std::vector<long> v(57, 10);
         v.insert(v.end(), {5, 5});
         return v;
       }()},
  };
  for (const Case& c : cases) {
    ForkScript script;
    script.polls = c.polls;
    WebLoginRun r = run_web_login(script);
    std::string got = chain(r.result);
    // "three" is a marker for the long message below, which is compared by its start because the
    // cause of the last failure follows it.
    if (c.expected == "three") {
      EXPECT_TRUE(got.starts_with("Error in web login flow: Error polling for authentication: Failed to poll "
                                  "session fork after 3 consecutive failures: "))
          << c.name << ": " << got;
      EXPECT_NE(got.find("connection refused"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_EQ(r.sleeps, c.sleeps) << c.name;
  }
}

TEST(WebLogin, FailureChains) {
  struct Case {
    std::string name;
    ForkScript script;
    tavik::Env env;
    std::string fail_on;
    std::string expected;  // the chain's start
    bool url_shown;
  };
  // Starts from a script that would succeed on the first poll, so the change made by each row is
  // the only reason for its failure.
  auto with = [](auto change) {
    ForkScript s;
    s.polls = {200};
    change(s);
    return s;
  };
  const std::string outer = "Error in web login flow: ";
  std::vector<Case> cases;
  // A status of the 2xx range is read as a fork, so 204 fails on its body.
  cases.push_back({"fork 204", with([](ForkScript& s) {
                     s.fork_status = 204;
                     s.fork_body = "";
                   }),
                   tavik::Env::atlas(), "", outer + "Error fetching session fork: Error parsing session fork response: ",
                   false});
  // The fork body is still well formed here, so the status alone has to cause the error.
  cases.push_back({"fork 302", with([](ForkScript& s) { s.fork_status = 302; }), tavik::Env::atlas(), "",
                   outer + "Error fetching session fork: HTTP Status: 302", false});
  cases.push_back({"fork unreadable", with([](ForkScript& s) { s.fork_body = R"({"UserCode":"x"})"; }),
                   tavik::Env::atlas(), "", outer + "Error fetching session fork: Error parsing session fork response: ",
                   false});
  cases.push_back({"custom environment", with([](ForkScript&) {}),
                   tavik::Env::custom(custom_env_server_provider(CustomEnv::localhost())), "",
                   outer + "Error building web login URL: Web login is not supported for custom environments", false});
  // The URL counts as shown because the handler notes the step before it refuses. Its error is
  // wrapped only by the outer text, while a refused poll also carries the polling text.
  cases.push_back({"handler refuses the URL", with([](ForkScript&) {}), tavik::Env::atlas(), "url",
                   outer + "handler refused", true});
  cases.push_back({"handler refuses a poll", with([](ForkScript&) {}), tavik::Env::atlas(), "poll",
                   outer + "Error polling for authentication: handler refused", true});
  // An approved fork is not enough: if the handler fails on the final step, the login fails as a
  // whole.
  cases.push_back({"handler refuses the success", with([](ForkScript&) {}), tavik::Env::atlas(), "success",
                   outer + "handler refused", true});
  cases.push_back({"approved answer unreadable", with([](ForkScript& s) { s.session_body = R"({"UID":"u"})"; }),
                   tavik::Env::atlas(), "", outer + "Error polling for authentication: Error parsing polling response: ",
                   true});
  // The payload decrypts but holds no password. The chain has no polling text, since the payload
  // is opened after polling is over.
  cases.push_back({"payload without keyPassword", with([](ForkScript& s) { s.plaintext = "{}"; }),
                   tavik::Env::atlas(), "", outer + "Error parsing payload", true});
  for (const Case& c : cases) {
    WebLoginRun r = run_web_login(c.script, c.env, c.fail_on);
    EXPECT_TRUE(chain(r.result).starts_with(c.expected)) << c.name << ": " << chain(r.result);
    // No events at all means that the login failed before it had a URL to show.
    bool shown = !r.events.empty() && r.events.front() == "url";
    EXPECT_EQ(shown, c.url_shown) << c.name;
  }
}

// The extra password is asked for when a session is stored and its known scopes lack "kivo".
// Without any stored session the answer is false, because there is nothing to extend.
TEST(StoredScopes, ProductScopeDecidesTheExtraPassword) {
  // Builds a state by changing a copy taken from a new store, so the rows share nothing. Without
  // an auth the state stays as the new store had it.
  auto make_state = [](std::optional<tavik::Auth> auth) {
    auto store = new_session_store(tavik::Env::atlas(), nullptr, nullptr, nullptr);
    SessionStoreState state = store->copy();
    if (auth) change_stored_session(state, std::move(auth));
    return state;
  };
  struct Case {
    std::string name;
    std::optional<tavik::Auth> auth;
    bool expected;
  };
  // A session with only a refresh token, or with no tokens, has no scope list to look in. That
  // counts as the scope missing, so the answer is true.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, false},
      {"scope present", tavik::Auth::internal("u", "s", tavik::Tokens::access("a", "r", {"full", "kivo"})), false},
      {"scope missing", tavik::Auth::internal("u", "s", tavik::Tokens::access("a", "r", {"full", "locked"})), true},
      {"refresh token only", tavik::Auth::internal("u", "s", tavik::Tokens::refresh("r")), true},
      {"no tokens", tavik::Auth::external("u", "s"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_no_kivo_entry(make_state(c.auth)), c.expected) << c.name;
}

}  // namespace
}  // namespace kivo::auth
