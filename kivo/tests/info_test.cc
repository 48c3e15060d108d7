/*
 * Checks how account and access token details are read from the service's replies and how they
 * print. The first two tests call the conversion and debug code directly on hand-built values. The
 * fixture tests first register a canned reply with loop_ for a path, then run the request through
 * client_, so each reply must be in place before its call. Both successful reads and the error
 * text of failed ones are covered.
 */
#include "kivo/auth/info.h"

#include <gtest/gtest.h>

#include "kivo/testing/events/fakes.h"

namespace kivo {
namespace {

using namespace event_fakes;

TEST(AccountInfo, NameFallsBackToTheEmailOnlyWhenAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> record_name;
    std::string want;
  };
  const Case cases[] = {
      {"named", "Ada", "Ada"},
      {"no name", std::nullopt, "ada@example.test"},
      {"empty name", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = info::account_info_from_response(api::UserResponse{"u-1", c.record_name, "ada@example.test"});
    EXPECT_EQ(user.id, "u-1");
    EXPECT_EQ(user.name, c.want);
    EXPECT_EQ(user.email, "ada@example.test");
  }
}

TEST(AccountInfo, DebugForms) {
  // The name holds plain double quotes, which the debug text must print with backslashes.
  info::UserInfo info{{"u-1", "A \"b\"", "a@b"}, tavik::Env::prod()};
  EXPECT_EQ(info.debug(), R"(UserInfo { user: UserInfoUser { id: "u-1", name: "A \"b\"", email: "a@b" }, env: Prod })");
}

class AccountInfoTest : public KivoClientTest {};

TEST_F(AccountInfoTest, ReadsTheUserAndTheToken) {
  // The body has no Name, so the fallback to the email is exercised through the whole request.
  loop_->answer("core/v4/users", 200, R"({"Code":1000,"User":{"ID":"u-1","Email":"ada@example.test","Keys":[]}})");
  auto user = run(info::get_account_info(*client_));
  ASSERT_TRUE(user.has_value()) << chain(user.error());
  EXPECT_EQ(user->user.debug(), R"(UserInfoUser { id: "u-1", name: "ada@example.test", email: "ada@example.test" })");
  EXPECT_TRUE(user->env.is_prod());

  // The trailing space and non-ASCII letters must survive unchanged, and a null ExpireTime must
  // not fail the read.
  loop_->answer("account/v4/personal-access-token/self", 200,
                R"({"Code":1000,"PersonalAccessToken":{"PersonalAccessTokenID":"t1","Name":"ci bot – ünïcode ",)"
                R"("ExpireTime":null}})");
  auto name = run(info::get_personal_access_token_info(*client_));
  ASSERT_TRUE(name.has_value()) << chain(name.error());
  EXPECT_EQ(*name, "ci bot – ünïcode ");

  // The identifier may be missing: the name and flags are still read.
  loop_->answer("account/v4/personal-access-token/self", 200,
                R"({"Code":1000,"PersonalAccessToken":{"Name":"agent","Flags":{"KivoAgent":true}}})");
  auto self = run(info::get_personal_access_token_self(*client_));
  ASSERT_TRUE(self.has_value()) << chain(self.error());
  EXPECT_EQ(self->personal_access_token_id, std::nullopt);
  EXPECT_EQ(self->name, "agent");
  ASSERT_TRUE(self->flags.has_value());
  EXPECT_TRUE(self->flags->kivo_agent);
}

TEST_F(AccountInfoTest, FailuresAreTheAnswerCheck) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string error;
  };
  // With 403 and Code 2026, the body's code decides the message, not the status. The last body
  // reports success but lacks the User and PersonalAccessToken objects, so parsing fails despite
  // the 200.
  const Case cases[] = {
      {"no code", 500, "oops", "Invalid status code: 500"},
      {"a code", 403, R"({"Code":2026,"Error":"no"})", "Could not perform operation. Reason: PermissionDenied"},
      {"unreadable", 200, R"({"Code":1000})", "Error parsing response body: error in response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loop_->answer("core/v4/users", c.status, c.body);
    loop_->answer("account/v4/personal-access-token/self", c.status, c.body);
    auto user = run(info::get_account_info(*client_));
    ASSERT_FALSE(user.has_value());
    // Only the leading part is compared, since parser detail may follow "error in response: ".
    EXPECT_EQ(chain(user.error()).substr(0, c.error.size()), c.error);
    EXPECT_TRUE(user.error().cause_messages().empty());
    auto token = run(info::get_personal_access_token_info(*client_));
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(chain(token.error()).substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace kivo
