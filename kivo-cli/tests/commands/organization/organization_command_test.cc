/*
 * Checks the text that the organization commands show for dates, groups and member reports, and
 * how a group response becomes a list entry. The values are built in memory and passed straight to
 * the formatters. The report test runs both the human and the JSON form, which differ in how they
 * show missing data.
 */
#include <gtest/gtest.h>

#include "commands/organization/command.h"
#include "kivo/api/organization.h"

namespace kivo::cli {
namespace {

TEST(OrganizationCommandOutput, UnixDates) {
  struct Case {
    std::int64_t seconds;
    const char* want;
  };
  // Days are rounded down, so -1 belongs to 1969-12-31; cutting towards zero would give
  // 1970-01-01. Both limits are inclusive: 253402207200 still has a date, while one second more
  // prints the raw number as invalid. Years are not padded with zeros, and year 0 comes right
  // before year 1.
  const Case cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {951782400, "2000-02-29"},
      {1700000000, "2023-11-14"},
      {253402207200, "9999-12-30"},
      {253402207201, "invalid (253402207201)"},
      {-62135596800, "1-01-01"},
      {-62135596801, "0-12-31"},
      {-377705023201, "-9999-01-02"},
      {-377705023202, "invalid (-377705023202)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_unix_date(c.seconds), c.want);
  }
}

TEST(OrganizationCommandOutput, GroupLines) {
  EXPECT_EQ(format_group_lines({}), "");
  // A group without an address shows "-", so the line keeps its last column.
  EXPECT_EQ(format_group_lines({{"g1", "Team A", "team@x"}, {"g2", "No address", std::nullopt}}),
            "- [g1] Team A | team@x\n- [g2] No address | -\n");
}

// Builds a member whose counts all differ, so that two swapped fields would show up in the
// expected text. The -4 shows that a negative count is printed as it is.
api::MemberReport member(std::string email, bool monitor, std::optional<std::int64_t> last_activity) {
  api::MemberReport m;
  m.primary_email = std::move(email);
  m.custom_email_breach_count = {1, 2};
  m.address_breach_count = {3, -4};
  m.items_report = {5, 6, 7, 8};
  // The values fill the struct by position. The JSON keeps this order, but the human text prints
  // 13, 16, 17 and then 14, so inactive 2FA comes last.
  if (monitor) m.monitor_report = api::MonitorReport{11, 12, 13, 14, 15, 16, 17, 18, "v1"};
  m.last_activity_time = last_activity;
  return m;
}

TEST(OrganizationCommandOutput, ReportInBothForms) {
  struct Case {
    const char* name;
    api::Report report;
    std::string human;
  };
  const std::string member_lines =
      "  Breaches (email aliases): 1 emails / 2 breaches\n"
      "  Breaches (addresses): 3 emails / -4 breaches\n"
      "  Owned vaults/items: 5/6\n"
      "  Accessible vaults/items: 7/8\n";
  // The total is taken from the report and not counted from the list: 51 is printed above three
  // members. An activity time of 0 reads "never", just like a missing one.
  const Case cases[] = {
      {"no members", {{}, 0}, "Total members: 0\n\nNo members found\n"},
      {"monitor report and activity, none of either, activity 0",
       {{member("a@x", true, 1700000000), member("b@x", false, std::nullopt), member("c@x", false, 0)}, 51},
       "Total members: 51\n\n"
       "User: a@x\n" + member_lines +
           "  Reused passwords: 13\n  Weak passwords: 16\n  Compromised passwords: 17\n  Inactive 2FA: 14\n"
           "  Last activity: 2023-11-14\n\n"
           "User: b@x\n" + member_lines + "  No monitor report available\n  Last activity: never\n\n"
           "User: c@x\n" + member_lines + "  No monitor report available\n  Last activity: never\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_report_human(c.report), c.human);
  }
  // JSON keeps apart what the human text merges: an activity time of 0 stays 0, while a missing
  // one is null. A missing monitor report is also written as null and not left out.
  const std::string json = format_report_json({{member("a@x", true, 0), member("b@x", false, std::nullopt)}, 2});
  EXPECT_EQ(json,
            "{\n  \"member_reports\": [\n    {\n      \"primary_email\": \"a@x\",\n"
            "      \"custom_email_breach_count\": {\n        \"breach_email_count\": 1,\n"
            "        \"total_breach_count\": 2\n      },\n"
            "      \"address_breach_count\": {\n        \"breach_email_count\": 3,\n"
            "        \"total_breach_count\": -4\n      },\n"
            "      \"items_report\": {\n        \"owned_vault_count\": 5,\n        \"owned_item_count\": 6,\n"
            "        \"accessible_vault_count\": 7,\n        \"accessible_item_count\": 8\n      },\n"
            "      \"monitor_report\": {\n        \"user_id\": 11,\n        \"organization_id\": 12,\n"
            "        \"reused_passwords\": 13,\n        \"inactive_2fa\": 14,\n        \"excluded_items\": 15,\n"
            "        \"weak_passwords\": 16,\n        \"compromised_passwords\": 17,\n        \"report_time\": 18,\n"
            "        \"client_version\": \"v1\"\n      },\n      \"last_activity_time\": 0\n    },\n"
            "    {\n      \"primary_email\": \"b@x\",\n"
            "      \"custom_email_breach_count\": {\n        \"breach_email_count\": 1,\n"
            "        \"total_breach_count\": 2\n      },\n"
            "      \"address_breach_count\": {\n        \"breach_email_count\": 3,\n"
            "        \"total_breach_count\": -4\n      },\n"
            "      \"items_report\": {\n        \"owned_vault_count\": 5,\n        \"owned_item_count\": 6,\n"
            "        \"accessible_vault_count\": 7,\n        \"accessible_item_count\": 8\n      },\n"
            "      \"monitor_report\": null,\n      \"last_activity_time\": null\n    }\n  ],\n"
            "  \"total_member_count\": 2\n}\n");
}

TEST(GroupEntry, EmailComesFromTheAddress) {
  api::GroupResponse group;
  group.id = "g1";
  group.name = "Team";
  group.permissions = 7;
  // The group has no address yet, so the entry must have no email at all, as opposed to an empty
  // one.
  auto bare = api::group_list_entry(group);
  EXPECT_EQ(bare.id, "g1");
  EXPECT_EQ(bare.name, "Team");
  EXPECT_FALSE(bare.email.has_value());
  group.address = api::Address{"a1", "team@example.org", {}};
  EXPECT_EQ(api::group_list_entry(group).email, std::optional<std::string>("team@example.org"));
}

}  // namespace
}  // namespace kivo::cli
