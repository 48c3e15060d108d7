/*
 * Runs the plan-type and access calls against a scripted service and checks when they send a
 * request and what ends up in the cache. AccessClient builds a core client over the scripted
 * session and counts the access requests it answers, so a test can tell a cached value from a
 * fresh one. The order of the calls matters: the first answer fills the cache, and the later steps
 * check whether it was replaced or kept.
 */
#include "kivo/account/user_access.h"

#include <gtest/gtest.h>

#include "base/error_text.h"
#include "base/json.h"
#include "kivo/api/error.h"
#include "kivo/personal_access_token/token_key.h"
#include "kivo/testing/account/fakes.h"
#include "login_test_support.h"

namespace kivo {
namespace {

using auth::testing::answer;
using auth::testing::ScriptedSession;
using base::testing::run;

// Serialises the real response type with only the plan type set, so the bodies follow the JSON
// layer that the type itself uses.
std::string access_body(api::PlanType type) {
  api::GetUserInfoResponse response;
  response.access.plan.plan_type = type;
  return base::json::to_json(response);
}

// A core client over a scripted service that answers the access request
// with the next entry of `answers` (the same one again once they run out).
struct AccessClient {
  // Needs at least one entry, because the handler takes size() - 1 as its last index.
  std::vector<std::pair<std::uint16_t, std::string>> answers;
  std::size_t served = 0;
  // Declared after the list and the counter that its handler reads through `this`. The object has
  // to stay where it was built, or the handler would point at the old place.
  ScriptedSession session;
  std::shared_ptr<KivoClient> client;

  explicit AccessClient(std::vector<std::pair<std::uint16_t, std::string>> list)
      : answers(std::move(list)),
        session(
            [this](const std::string& path, const tavik::HttpReq&) -> base::Result<tavik::HttpRes> {
              // Other paths get 404 and leave `served` alone, so the counter stands for access
              // requests only.
              if (path != "kivo/v1/user/access") return answer(404);
              // With two answers, a third request has served = 2 and min(2, 1) picks index 1, the
              // last entry again.
              const auto& a = answers[std::min(served, answers.size() - 1)];
              ++served;
              return answer(a.first, a.second);
            },
            tavik::Auth::internal("u", "s", tavik::Tokens::access("a", "r", {"kivo"}))) {
    client = new_kivo_client(ApiClient{session.client}, std::make_shared<testing_support::FakeFeatures>(), AccountType::User,
                             tavik::SdkVersion{"kivo-cli", "2.8.1"}, load_pat_key);
  }
};

TEST(UserAccess, EveryCallAsksAndThePlanTypeIsCached) {
  AccessClient c({{200, access_body(api::PlanType::Plus)}, {200, access_body(api::PlanType::Business)}});
  // A fresh client asks once for the plan type, then finds it cached.
  auto plan = run(get_plan_type(*c.client));
  ASSERT_TRUE(plan.has_value()) << base::format_with_causes(plan.error());
  EXPECT_EQ(*plan, api::PlanType::Plus);
  EXPECT_EQ(*run(get_plan_type(*c.client)), api::PlanType::Plus);
  // Two calls, one request: the second came from the cache.
  EXPECT_EQ(c.served, 1u);
  // get_user_access always asks, and its answer replaces the cached value.
  auto access = run(get_user_access(*c.client));
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(access->plan.plan_type, api::PlanType::Business);
  EXPECT_EQ(c.served, 2u);
  // Business came with the second request, and the count stays at 2, so the replaced value is read
  // without a third one.
  EXPECT_EQ(*run(get_plan_type(*c.client)), api::PlanType::Business);
  EXPECT_EQ(c.served, 2u);
}

TEST(UserAccess, FailedAnswersLeaveTheCacheAsItWas) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    std::string expected;  // the error with its causes, or "ok"
    std::string on_stderr;
  };
  const std::string locked = std::string(api::kSessionLockedNotice) + "\n";
  const std::vector<Case> cases = {
      {"newline after the object", 200, access_body(api::PlanType::Free) + "\n", "ok", ""},
      {"500 without an error body", 500, "oops", "Invalid status code: 500 Internal Server Error", ""},
      {"locked session", 422, R"({"Code":300008,"Error":"locked"})",
       "Could not perform operation. Reason: SessionLocked", locked},
      {"another code", 422, R"({"Code":2000,"Error":"no"})", "Could not perform operation. Reason: InvalidRequirements",
       ""},
      {"unknown plan type", 200, R"({"Access":{"Plan":{"Type":"gold"}}})", "Error parsing response body: ", ""},
      {"text after the object", 200, access_body(api::PlanType::Free) + "x", "Error parsing response body: ", ""},
  };
  for (const Case& c : cases) {
    // Business fills the cache first. The 200 bodies that fail to parse hold Free or an unknown
    // plan, so an answer stored by mistake would show up as a different value.
    AccessClient client({{200, access_body(api::PlanType::Business)}, {c.status, c.body}});
    ASSERT_TRUE(run(get_user_access(*client.client)).has_value());
    ::testing::internal::CaptureStderr();
    auto got = run(get_user_access(*client.client));
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string text = got ? "ok" : base::format_with_causes(got.error());
    // Compares the start only, because parse errors go on with the parser's own detail.
    EXPECT_TRUE(text.starts_with(c.expected)) << c.name << ": " << text;
    // Checks both ways: the notice must be there for the locked session and absent for the other
    // cases.
    EXPECT_EQ(err.find(locked) != std::string::npos, !c.on_stderr.empty()) << c.name << ": " << err;
    if (!got) {
      // Had the failure dropped the cached value, this call would send a third request and get the
      // same failing answer again.
      EXPECT_EQ(*run(get_plan_type(*client.client)), api::PlanType::Business) << c.name;
    }
  }
}

TEST(UserAccess, NoSessionIsTheSendersError) {
  AccessClient c({{200, access_body(api::PlanType::Free)}});
  // Takes the session away before the first call. The error then has to arise before anything
  // reaches the script, which the zero count below confirms.
  c.session.store->set(tavik::Auth::none());
  auto got = run(get_user_access(*c.client));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(base::format_with_causes(got.error()), "Error retrieving user info: No active session");
  EXPECT_EQ(c.served, 0u);
}

}  // namespace
}  // namespace kivo
