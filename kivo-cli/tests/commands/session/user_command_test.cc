#include <gtest/gtest.h>

#include <functional>

#include "commands/session/user.h"

namespace kivo::cli {
namespace {

UserInfoOutput full() {
  UserInfoOutput info;
  info.email = "ada@example.test";
  info.plan = "Plus";
  info.subscription_end = 1'700'000'000;
  info.vault_limit = 10;
  info.alias_limit = 15;
  info.totp_limit = 20;
  info.storage_used = 1'572'864;
  info.storage_quota = 1'073'741'824;
  info.session_lock_after_seconds = 300;
  return info;
}

UserInfoOutput bare() {
  UserInfoOutput info;
  info.email = "ada@example.test";
  info.plan = "Free";
  info.storage_used = 0;
  info.storage_quota = 524'288;
  return info;
}

TEST(UserInfoOutput, HumanAndJsonForms) {
  struct Case {
    const char* name;
    UserInfoOutput info;
    std::string human;
    std::string json;
  };
  const Case cases[] = {
      {"every member", full(),
       "User: ada@example.test\nPlan: Plus\nSubscription Ends: 2023-11-14 22:13:20\nVault limit: 10\nAlias limit: 15\n"
       "TOTP limit: 20\nStorage used: 1 / 1024 MiB\nSession will lock after 300 seconds of inactivity\n",
       "{\n  \"email\": \"ada@example.test\",\n  \"plan\": \"Plus\",\n  \"subscription_end\": 1700000000,\n"
       "  \"vault_limit\": 10,\n  \"alias_limit\": 15,\n  \"totp_limit\": 20,\n  \"storage_used\": 1572864,\n"
       "  \"storage_quota\": 1073741824,\n  \"session_lock_after_seconds\": 300\n}\n"},
      {"no limits, no subscription, no lock; less than a MiB", bare(),
       "User: ada@example.test\nPlan: Free\nStorage used: 0 / 0 MiB\n",
       "{\n  \"email\": \"ada@example.test\",\n  \"plan\": \"Free\",\n  \"subscription_end\": null,\n"
       "  \"vault_limit\": null,\n  \"alias_limit\": null,\n  \"totp_limit\": null,\n  \"storage_used\": 0,\n"
       "  \"storage_quota\": 524288,\n  \"session_lock_after_seconds\": null\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*format_user_info(c.info, OutputFormat::Human), c.human);
    EXPECT_EQ(*format_user_info(c.info, OutputFormat::Json), c.json);
  }
}

TEST(UserInfoOutput, SubscriptionEnd) {
  struct Case {
    std::uint64_t seconds;
    std::string want;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {1'700'000'000, "2023-11-14 22:13:20"},
      {253402207200, "9999-12-30 22:00:00"},
      {253402207201, "Invalid date"},
      {UINT64_MAX, "Invalid date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_subscription_end(c.seconds), c.want);
  }
}

}  // namespace
}  // namespace kivo::cli
