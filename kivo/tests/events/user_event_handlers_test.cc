/*
 * Checks how handle_events turns one batch of sync events into a result, and how
 * ssh_key_item_changes sorts such a result into keys to serve and keys to drop. The batch tests
 * watch the returned value, the request paths logged by loop_ and the item pages left in the
 * client's cache. Together they fix the order of a call: the account refresh comes first and ends
 * the call when it fails, and a failed share step stops it before folders and items. A path
 * without a scripted answer fails as a dropped connection.
 */
#include "kivo/events/user_event_handlers.h"

#include <gtest/gtest.h>

#include "base/error_text.h"
#include "kivo/item/list.h"
#include "kivo/shares/list.h"
#include "kivo/testing/events/fakes.h"

namespace kivo {
namespace {

using namespace event_fakes;

constexpr const char* kShares = "kivo/v1/share";

std::string share_record(std::string_view id) {
  // The id is pasted in without escaping, so it must hold no quotes or backslashes.
  return std::string(R"({"ShareID":")") + std::string(id) +
         R"(","AddressID":"a","VaultID":"v","TargetType":1,"TargetID":"t","Owner":true,"Permission":1,)"
         R"("ShareRoleID":"1","CreateTime":1})";
}

std::string shares_body(std::initializer_list<std::string_view> ids) {
  std::string body = R"({"Code":1000,"Shares":[)";
  bool first = true;
  for (std::string_view id : ids) {
    // Only the first record goes without a leading comma: ids s1 and s2 give [r1,r2], and an empty
    // list stays [].
    body += (first ? "" : ",") + share_record(id);
    first = false;
  }
  return body + "]}";
}

api::SyncEventShareOutput share_event(std::string id) { return {std::move(id), "token"}; }

class UserEventHandlersTest : public KivoClientTest {
 public:
  void SetUp() override {
    KivoClientTest::SetUp();
    install_event_test_logger();
  }
  // Leaves out the share listing by exact match. Longer paths that begin with it, such as those of
  // a share's folders, stay in the result.
  std::vector<std::string> paths_other_than_shares() {
    std::vector<std::string> out;
    for (const std::string& p : loop_->paths()) {
      if (p != kShares) out.push_back(p);
    }
    return out;
  }
  bool items_cached(const std::string& share_id) {
    auto entry = run(client_->cache->get<ItemsCacheEntry>());
    // False both when the cache has no entry at all and when the entry lacks this share.
    return entry && entry->contains(share_id);
  }
  void cache_items_of(const std::string& share_id) {
    run(client_->cache->with_entry<ItemsCacheEntry>([&](ItemsCacheEntry::Value& v) {
      // A null page is enough, because items_cached looks only for the key.
      v[share_id] = nullptr;
      return true;
    }));
  }
};

TEST_F(UserEventHandlersTest, AnEmptyBatchSendsNothingAndChangesNothing) {
  auto handled = run(handle_events(*client_, api::Events{}));
  ASSERT_TRUE(handled.has_value()) << base::format_with_causes(handled.error());
  EXPECT_TRUE(handled->shares_created.empty() && handled->shares_updated.empty() && handled->shares_deleted.empty() &&
              handled->folders_updated.empty() && handled->folders_deleted.empty() &&
              handled->items_updated.empty() && handled->items_deleted.empty() && handled->invites.empty());
  // Not even the share list is read for an empty batch.
  EXPECT_TRUE(loop_->paths().empty());
}

TEST_F(UserEventHandlersTest, AFailedAccountRefreshRunsNoHandler) {
  api::Events events;
  // No answer is scripted for the account, so this refresh fails. The share answer below is there
  // to show that it is not asked for.
  events.refresh_user = true;
  events.shares_created = {share_event("s1")};
  events.shares_deleted = {share_event("gone")};
  cache_items_of("gone");
  loop_->answer(kShares, 200, shares_body({"s1"}));
  auto handled = run(handle_events(*client_, std::move(events)));
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(base::format_with_causes(handled.error()), "Error sending request: connection dropped for core/v4/users");
  EXPECT_EQ(loop_->paths(), (std::vector<std::string>{"core/v4/users"}));
  EXPECT_TRUE(items_cached("gone"));
}

TEST_F(UserEventHandlersTest, TheRefreshedAccountIsLoggedAndAFullRefreshOnlyWarned) {
  api::Events events;
  events.refresh_user = true;
  // A full refresh leads to a log line only; the deletion in the same batch is still handled.
  events.full_refresh = true;
  events.shares_deleted = {share_event("gone")};
  // Name is null in this answer, and the logged record shows the email address in its place.
  loop_->answer("core/v4/users", 200,
                R"({"Code":1000,"User":{"ID":"u-1","Name":null,"Email":"alice@kivo.test","Keys":[]}})");
  ::testing::internal::CaptureStderr();
  auto handled = run(handle_events(*client_, std::move(events)));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(handled.has_value()) << base::format_with_causes(handled.error());
  EXPECT_EQ(handled->shares_deleted, (std::vector<std::string>{"gone"}));
  // A log record is one line: the record's line breaks are escaped.
  EXPECT_NE(log.find("Refreshed UserInfo: UserInfo {\\n    user: UserInfoUser {\\n        id: \"u-1\",\\n"
                     "        name: \"alice@kivo.test\",\\n        email: \"alice@kivo.test\",\\n    },\\n"
                     "    env: Prod,\\n}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Should perform full refresh"), std::string::npos) << log;
}

// The second of two new shares cannot be had: the call fails with the
// share step's message, after both fetches; the deleted share's items are
// dropped all the same, and no folder or item is asked for.
TEST_F(UserEventHandlersTest, AShareThatCannotBeHadEndsTheCallAfterTheShareStep) {
  api::Events events;
  events.shares_created = {share_event("s1"), share_event("missing")};
  events.shares_deleted = {share_event("gone")};
  events.folders_updated = {{"s1", "f1", "token"}};
  events.items_updated = {{"s1", "i1", "token"}};
  events.invites_changed = api::SyncEventChangedWithTokenOutput{""};
  cache_items_of("gone");
  // s1 has an item update in the batch, yet its pages must survive: the call ends before that
  // update is reached.
  cache_items_of("s1");
  loop_->answer(kShares, 200, shares_body({"s1"}));
  auto handled = run(handle_events(*client_, std::move(events)));
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(base::format_with_causes(handled.error()),
            "Error handling shares created: Error getting share: Share with id missing not found");
  EXPECT_FALSE(items_cached("gone"));
  EXPECT_TRUE(items_cached("s1"));
  EXPECT_TRUE(paths_other_than_shares().empty());
}

TEST_F(UserEventHandlersTest, AnUpdatedShareIsReadFromTheServiceAgain) {
  loop_->answer(kShares, 200, shares_body({"s1"}));
  // Fills the share cache first. The log is then cleared, so the one path found at the end can
  // only come from handle_events; an answer from the cache would leave it empty.
  ASSERT_TRUE(run(list_shares(*client_)).has_value());
  loop_->clear_log();
  api::Events events;
  events.shares_updated = {share_event("s1")};
  auto handled = run(handle_events(*client_, std::move(events)));
  ASSERT_TRUE(handled.has_value()) << base::format_with_causes(handled.error());
  ASSERT_EQ(handled->shares_updated.size(), 1u);
  EXPECT_EQ(handled->shares_updated[0].share_id, "s1");
  EXPECT_EQ(loop_->paths(), (std::vector<std::string>{kShares}));
}

// The deleted ids come back as they were given, in order, and their shares'
// item pages go; nothing is fetched for them.
TEST_F(UserEventHandlersTest, DeletionsAreIdsOnly) {
  api::Events events;
  events.items_deleted = {{"s1", "i1", "t"}, {"s2", "i2", "t"}};
  events.folders_deleted = {{"s3", "f1", "t"}};
  cache_items_of("s1");
  cache_items_of("s2");
  cache_items_of("s3");
  auto handled = run(handle_events(*client_, std::move(events)));
  ASSERT_TRUE(handled.has_value()) << base::format_with_causes(handled.error());
  // The event token is dropped on the way: {"s1", "i1", "t"} comes back as {"s1", "i1"}.
  EXPECT_EQ(handled->items_deleted, (std::vector<EventShareItem>{{"s1", "i1"}, {"s2", "i2"}}));
  EXPECT_EQ(handled->folders_deleted, (std::vector<EventShareFolder>{{"s3", "f1"}}));
  EXPECT_FALSE(items_cached("s1"));
  EXPECT_FALSE(items_cached("s2"));
  // Only a folder of s3 was deleted, and a folder deletion leaves the share's item pages alone.
  EXPECT_TRUE(items_cached("s3"));
  EXPECT_TRUE(loop_->paths().empty());
}

// Only an active SSH key counts as updated. An updated item that is a note or a trashed key is
// reported as removed, so that a key served under that id before can be dropped.
TEST(SshKeyItemChanges, KeysToServeAndToDrop) {
  auto item = [](std::string id, ItemDataContent content, ItemState state = ItemState::Active) {
    Item i;
    i.id = std::move(id);
    i.share_id = "s1";
    i.content.content = std::move(content);
    i.state = state;
    return i;
  };
  HandledUserEvents handled;
  handled.items_updated = {item("key", SshKeyItem{}), item("note", NoteItem{}),
                           item("trashed key", SshKeyItem{}, ItemState::Trashed)};
  handled.items_deleted = {{"s2", "old key"}};
  handled.shares_deleted = {"s3"};
  Share created, updated;
  created.share_id = "s4";
  updated.share_id = "s5";
  handled.shares_created = {created};
  handled.shares_updated = {updated};
  SshKeyItemChanges changes = ssh_key_item_changes(handled);
  ASSERT_EQ(changes.updated.size(), 1u);
  EXPECT_EQ(changes.updated[0].id, "key");
  // Removals found among the updated items come first, in their order, followed by the deleted
  // items.
  EXPECT_EQ(changes.removed,
            (std::vector<EventShareItem>{{"s1", "note"}, {"s1", "trashed key"}, {"s2", "old key"}}));
  EXPECT_EQ(changes.shares_removed, (std::vector<std::string>{"s3"}));
  // Created and updated shares share one reload list, created ones first, since the batch names
  // the share and not the keys inside it.
  EXPECT_EQ(changes.shares_to_reload, (std::vector<std::string>{"s4", "s5"}));
}

}  // namespace
}  // namespace kivo
