#include "kivo/item/read_report.h"

#include <gtest/gtest.h>

#include "kivo/account/user_access.h"
#include "kivo/testing/item/fakes.h"

namespace kivo {
namespace {

using namespace testing_support;

constexpr const char* kRead = "kivo/v1/share/s1/item/read";

struct SentTimes {
  std::vector<api::ItemTime> item_times;
  static auto json_record() {
    using namespace base::json;
    return record<SentTimes>("SentTimes", field("ItemTimes", &SentTimes::item_times));
  }
};

std::vector<std::string> numbered(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back("i" + std::to_string(i));
  return out;
}

class ReadReportTest : public ItemReadingTest {
 public:
  void SetUp() override {
    ItemReadingTest::SetUp();
    items_->answers[kRead] = {200, R"({"Code":1000})"};
    items_->answers["kivo/v1/share/s2/item/read"] = {200, R"({"Code":1000})"};
  }
  void set_plan(api::PlanType plan) { run(client_.cache->insert<PlanTypeEntry>(plan)); }
  // Runs one report; gives what it logged.
  std::string report(std::string share, std::vector<std::string> ids) {
    ::testing::internal::CaptureStderr();
    run(report_items_read(client_, std::move(share), std::move(ids)));
    return ::testing::internal::GetCapturedStderr();
  }
  // The item ids of each report sent, in order; every report is a PUT and
  // all of its items carry one time.
  std::vector<std::vector<std::string>> reports(std::string_view path = kRead) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : items_->sent) {
      if (r.path != path) continue;
      EXPECT_EQ(r.method, tavik::Method::Put);
      auto body = base::json::from_json<SentTimes>(*r.json_body);
      EXPECT_TRUE(body);
      if (!body) continue;
      std::vector<std::string> ids;
      for (const auto& t : body->item_times) {
        ids.push_back(t.item_id);
        EXPECT_EQ(t.timestamp, body->item_times.front().timestamp);
      }
      out.push_back(std::move(ids));
    }
    return out;
  }
};

TEST_F(ReadReportTest, NothingIsSentForAnEmptyListOrANonBusinessPlan) {
  EXPECT_EQ(report("s1", {}), "");
  EXPECT_TRUE(items_->sent.empty());  // not even the plan was asked for

  for (auto [plan, name] : {std::pair{api::PlanType::Free, "Free"}, std::pair{api::PlanType::Plus, "Plus"}}) {
    set_plan(plan);
    std::string log = report("s1", {"i1"});
    EXPECT_NE(log.find(std::string("Plan is ") + name + ", not reporting item read"), std::string::npos) << log;
    EXPECT_TRUE(reports().empty());
  }
  // Nothing was remembered: on the Business plan the item goes out.
  set_plan(api::PlanType::Business);
  report("s1", {"i1"});
  EXPECT_EQ(reports(), (std::vector<std::vector<std::string>>{{"i1"}}));
}

TEST_F(ReadReportTest, PlanLookupFailureSendsNothing) {
  items_->answers["kivo/v1/user/access"] = {500, R"({"Code":2001})"};
  std::string log = report("s1", {"i1"});
  EXPECT_NE(log.find("Could not determine the plan type, not reporting item read: Could not perform operation"),
            std::string::npos)
      << log;
  EXPECT_TRUE(reports().empty());
}

TEST_F(ReadReportTest, BusinessPlanFromTheUserAccessRecord) {
  api::GetUserInfoResponse access;
  access.access.plan.plan_type = api::PlanType::Business;
  items_->answers["kivo/v1/user/access"] = {200, base::json::to_json(access)};
  report("s1", {"i1"});
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(*run(client_.cache->get<PlanTypeEntry>()), api::PlanType::Business);
}

TEST_F(ReadReportTest, BatchesOfAHundredEachItemOnce) {
  set_plan(api::PlanType::Business);
  std::vector<std::string> ids = numbered(0, 250);
  ids.push_back("i3");  // given twice
  std::string log = report("s1", ids);
  auto sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], numbered(0, 100));
  EXPECT_EQ(sent[1], numbered(100, 100));
  EXPECT_EQ(sent[2], numbered(200, 50));
  EXPECT_NE(log.find("Reported items read: share=s1 count=50 code=1000"), std::string::npos) << log;

  items_->sent.clear();
  report("s1", {"i0", "i7", "new"});
  report("s2", {"i0"});  // another share: its own pair
  EXPECT_EQ(reports(), (std::vector<std::vector<std::string>>{{"new"}}));
  EXPECT_EQ(reports("kivo/v1/share/s2/item/read"), (std::vector<std::vector<std::string>>{{"i0"}}));
}

TEST_F(ReadReportTest, FailedBatchesAreLoggedAndReportedAgainLater) {
  set_plan(api::PlanType::Business);
  struct Case {
    std::string what;
    ScriptedSender::Answer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"server error", {500, R"({"Code":2001})"}, "Could not perform operation. Reason: "},
      {"no error code", {503, "busy"}, "Invalid status code: 503"},
      {"unexpected result code", {200, R"({"Code":1001})"}, "Invalid result code: 1001"},
      {"unreadable answer", {200, "[]"}, "Error parsing response body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    items_->sent.clear();
    items_->answers[kRead] = c.answer;
    std::string log = report("s1", numbered(0, 150));
    EXPECT_EQ(reports().size(), 2u);  // the failed first batch does not stop the second
    EXPECT_NE(log.find("Failed to report items read: share=s1 count=100: " + c.error), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to report items read: share=s1 count=50: " + c.error), std::string::npos) << log;
  }
  items_->answers[kRead] = {200, R"({"Code":1000})"};
  items_->sent.clear();
  report("s1", numbered(0, 150));
  EXPECT_EQ(reports().size(), 2u);

  items_->sent.clear();
  items_->answers["kivo/v1/share/s3/item/read"] = {422, R"({"Code":300008})"};
  std::string log = report("s3", {"x"});
  EXPECT_NE(log.find("Session is locked. Please unlock your session and try again.\n"), std::string::npos) << log;
  items_->send_failure = base::Error("timed out");
  log = report("s1", {"late"});
  EXPECT_NE(log.find("count=1: Error sending item read request: "), std::string::npos) << log;
}

}  // namespace
}  // namespace kivo
