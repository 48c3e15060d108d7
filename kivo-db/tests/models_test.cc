/*
 * Exercises the row functions of each model against a real, freshly migrated database: writing,
 * overwriting, selecting, listing and deleting. Each test passes a lambda to `on`, which runs it
 * on one connection from the fixture's pool and hands back its result. Inside the lambdas a failed
 * database call returns early through the KIVO_TRY macros, so the check on the returned result
 * reports it. The tests share no rows, because every one gets its own directory and pool.
 */
#include <gtest/gtest.h>

#include "base/try_void.h"
#include "kivo-db/db_manager.h"
#include "kivo-db/models/activity_time.h"
#include "kivo-db/models/core_event_cursor.h"
#include "kivo-db/models/folder_key.h"
#include "kivo-db/models/organization_policy.h"
#include "kivo-db/models/share_key.h"
#include "kivo-db/models/telemetry_event.h"
#include "kivo-db/models/user_setting.h"
#include "test_support.h"

namespace kivo::db {
namespace {

// The pool is optional because it can be opened only after `DbTest::SetUp` has built the runtime
// and the directory.
class ModelsTest : public testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    pool_.emplace(open());
  }
  void TearDown() override {
    // The pool goes first: the base teardown shuts the runtime down and deletes the directory that
    // holds the database file.
    pool_.reset();
    DbTest::TearDown();
  }
  template <class F>
  auto on(F f) {
    return with_connection(*pool_, std::move(f));
  }
  std::optional<DbPool> pool_;
};

// A 32-byte key filled with `b`, so a key tells by its content which write it came from.
base::SecretBytes key_of(std::uint8_t b) {
  base::SecretBytes k(32);
  for (auto& x : k.mutable_span()) x = b;
  return k;
}

TEST_F(ModelsTest, ShareKeysLoadInRotationOrderForTheirUserAndShare) {
  auto saved = on([](Connection& c) -> Result<void> {
    // Written out of order, so that rows returned in insertion order would fail the checks below.
    for (int rotation : {3, 1, 2}) {
      KIVO_TRY_VOID(upsert_share_key(c, "u1", "s1", rotation, key_of(static_cast<std::uint8_t>(rotation)).span(), 10));
    }
    // This row and the next have rotation 0 and would sort to the front if the select ignored the
    // user or the share.
    KIVO_TRY_VOID(upsert_share_key(c, "u2", "s1", 0, key_of(9).span(), 10));
    return upsert_share_key(c, "u1", "s2", 0, key_of(9).span(), 10);
  });
  // The streamed message is evaluated only when the assertion fails, so `error()` is not called on
  // a successful result.
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  auto rows = on([](Connection& c) { return select_share_keys(c, "u1", "s1"); });
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[i].key_rotation, i + 1);
    EXPECT_EQ((*rows)[i].share_key, key_of(static_cast<std::uint8_t>(i + 1)));
  }
  // No matching row is a success with an empty list, not an error.
  auto none = on([](Connection& c) { return select_share_keys(c, "u1", "missing"); });
  EXPECT_TRUE(none.has_value() && none->empty());
}

TEST_F(ModelsTest, ShareKeyWrittenTwiceKeepsItsRowId) {
  auto rows = on([](Connection& c) -> Result<std::vector<ShareKeyRow>> {
    KIVO_TRY_VOID(upsert_share_key(c, "u", "s", 5, key_of(1).span(), 100));
    auto first = KIVO_TRY(select_share_keys(c, "u", "s"));
    KIVO_TRY_VOID(upsert_share_key(c, "u", "s", 5, key_of(2).span(), 200));
    auto second = KIVO_TRY(select_share_keys(c, "u", "s"));
    // The second write must update the existing row; deleting and inserting it could give it
    // another id. Only EXPECT macros fit in these lambdas, since ASSERT macros return without a
    // value.
    EXPECT_EQ(first.at(0).id, second.at(0).id);
    return second;
  });
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].share_key, key_of(2));
  EXPECT_EQ((*rows)[0].created_at, 200);
}

// SQLite accepts a text value in the key column, so the wrong type shows only on reading. The
// valid row with rotation 1 is not returned either: one bad row fails the whole select.
TEST_F(ModelsTest, ShareKeyHeldAsTextFailsTheWholeRead) {
  auto rows = on([](Connection& c) -> Result<std::vector<ShareKeyRow>> {
    KIVO_TRY_VOID(upsert_share_key(c, "u", "s", 1, key_of(1).span(), 1));
    KIVO_TRY_VOID(
        c.execute_batch("INSERT INTO share_keys (user_id, share_id, key_rotation, share_key, created_at) "
                        "VALUES ('u', 's', 2, 'text', 1)"));
    return select_share_keys(c, "u", "s");
  });
  ASSERT_FALSE(rows.has_value());
  // The index counts from zero, so `share_key` is the fifth column of the select.
  EXPECT_EQ(rows.error().message(), "Invalid column type Text at index: 4, name: share_key");
}

TEST_F(ModelsTest, FolderKeysAreKeptApartByShareAndFolder) {
  auto rows = on([](Connection& c) -> Result<std::vector<FolderKeyRow>> {
    for (int rotation : {2, 0, 1}) {
      KIVO_TRY_VOID(
          upsert_folder_key(c, "u", "s", "f", rotation, key_of(static_cast<std::uint8_t>(rotation)).span(), 1));
    }
    // These two rows differ from the wanted ones in just the folder or just the share; either one
    // leaking through would make the count exceed 3.
    KIVO_TRY_VOID(upsert_folder_key(c, "u", "s", "other", 0, key_of(7).span(), 1));
    KIVO_TRY_VOID(upsert_folder_key(c, "u", "s2", "f", 0, key_of(7).span(), 1));
    // Overwrites rotation 1, which is why the middle row below holds key 8 and time 2 while the
    // count stays at 3.
    KIVO_TRY_VOID(upsert_folder_key(c, "u", "s", "f", 1, key_of(8).span(), 2));
    return select_folder_keys(c, "u", "s", "f");
  });
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].key_rotation, 0);
  EXPECT_EQ((*rows)[1].folder_key, key_of(8));
  EXPECT_EQ((*rows)[1].created_at, 2);
  EXPECT_EQ((*rows)[2].key_rotation, 2);
}

TEST_F(ModelsTest, CoreEventCursorHasOneRowPerUser) {
  auto got = on([](Connection& c) -> Result<std::optional<CoreEventCursor>> {
    // A user without a cursor gives a successful result around an empty optional, which is why the
    // final check tests both layers before dereferencing.
    auto none = KIVO_TRY(select_core_event_cursor(c, "u"));
    EXPECT_FALSE(none.has_value());
    KIVO_TRY_VOID(upsert_core_event_cursor(c, "u", "first", 1));
    KIVO_TRY_VOID(upsert_core_event_cursor(c, "u", "", 2));
    // The write for another user comes last and must leave the row of "u" at time 2.
    KIVO_TRY_VOID(upsert_core_event_cursor(c, "v", "other", 3));
    return select_core_event_cursor(c, "u");
  });
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->event_id, "");
  EXPECT_EQ((*got)->updated_at, 2);
}

TEST_F(ModelsTest, OrganizationPolicyIsReplacedInPlace) {
  auto got = on([](Connection& c) -> Result<std::optional<OrganizationPolicyRow>> {
    KIVO_TRY_VOID(upsert_organization_policy(c, "u", "{\"a\":1}", 1));
    KIVO_TRY_VOID(upsert_organization_policy(c, "u", "{\"b\":2}", 5));
    return select_organization_policy(c, "u");
  });
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->policy_json, "{\"b\":2}");
  EXPECT_EQ((*got)->updated_at, 5);
  // Counted in the table itself, because the select returns a single row and would not reveal a
  // second one left behind by the overwrite.
  auto count = on([](Connection& c) -> Result<std::int64_t> {
    auto s = KIVO_TRY(c.prepare("SELECT count(*) AS n FROM organization_policies"));
    // The statement has to be stepped onto its row before a column can be read.
    KIVO_TRY(s.step());
    return s.get_int("n");
  });
  EXPECT_EQ(*count, 1);
}

// A setting has three states: a row with a value, a row whose value is null, and no row. The outer
// optional of the select tells whether the row exists, the inner one whether it has a value.
TEST_F(ModelsTest, UserSettingsNullValueDiffersFromDeletion) {
  auto done = on([](Connection& c) -> Result<void> {
    KIVO_TRY_VOID(set_user_setting(c, "u", UserSettingKey::DefaultFormat, "json"));
    KIVO_TRY_VOID(set_user_setting(c, "u", UserSettingKey::DefaultFormat, "human"));
    KIVO_TRY_VOID(set_user_setting(c, "u", UserSettingKey::DefaultShareId, std::nullopt));
    KIVO_TRY_VOID(set_user_setting(c, "other", UserSettingKey::DefaultFormat, "json"));

    auto list = KIVO_TRY(list_user_settings(c, "u"));
    // Four writes leave two rows for "u": the second default_format replaced the first, and the
    // last one belongs to another user.
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.at(0).setting_key, "default_format");
    EXPECT_EQ(list.at(0).setting_value, std::optional<std::string>("human"));
    EXPECT_EQ(list.at(1).setting_key, "default_share_id");

    auto null_value = KIVO_TRY(select_user_setting(c, "u", "default_share_id"));
    EXPECT_TRUE(null_value.has_value());
    EXPECT_FALSE(null_value->setting_value.has_value());

    // The result is the number of rows removed, so deleting a setting that is already gone yields
    // 0 and is not an error.
    EXPECT_EQ(KIVO_TRY(delete_user_setting(c, "u", "default_share_id")), 1);
    EXPECT_EQ(KIVO_TRY(delete_user_setting(c, "u", "default_share_id")), 0);
    EXPECT_FALSE(KIVO_TRY(select_user_setting(c, "u", "default_share_id")).has_value());
    EXPECT_TRUE(KIVO_TRY(list_user_settings(c, "nobody")).empty());
    return {};
  });
  EXPECT_TRUE(done.has_value()) << done.error().message();
}

// In SQLite, nulls count as distinct in a unique constraint, so a write without a user never
// conflicts with an earlier one and adds a row instead of updating.
TEST_F(ModelsTest, ActivityTimeRowsWithoutUserNeverCollide) {
  auto done = on([](Connection& c) -> Result<void> {
    const std::optional<std::string> none;
    const std::optional<std::string> user = "u";
    KIVO_TRY_VOID(set_activity_time(c, none, kTelemetrySentActivity, 1));
    KIVO_TRY_VOID(set_activity_time(c, none, kTelemetrySentActivity, 2));
    KIVO_TRY_VOID(set_activity_time(c, user, kTelemetrySentActivity, 3));
    KIVO_TRY_VOID(set_activity_time(c, user, kTelemetrySentActivity, 4));

    auto s = KIVO_TRY(c.prepare("SELECT count(*) AS n FROM activity_time"));
    KIVO_TRY(s.step());
    // Two rows without a user plus one for "u", whose second write replaced the first: 2 + 1 = 3.
    EXPECT_EQ(KIVO_TRY(s.get_int("n")), 3);

    auto for_user = KIVO_TRY(select_activity_time(c, user, kTelemetrySentActivity));
    EXPECT_EQ(for_user->timestamp, 4);
    auto without = KIVO_TRY(select_activity_time(c, none, kTelemetrySentActivity));
    // Only the presence of a row is checked, not its timestamp, since two rows match.
    EXPECT_TRUE(without.has_value());
    // EXPECT does not stop the test, so this return keeps an empty optional from being
    // dereferenced below.
    if (!without) return {};
    EXPECT_FALSE(without->user_id.has_value());
    // A user with no row of their own gets nothing, not one of the rows stored without a user.
    EXPECT_FALSE(KIVO_TRY(select_activity_time(c, std::optional<std::string>("v"), kTelemetrySentActivity)));
    return {};
  });
  EXPECT_TRUE(done.has_value()) << done.error().message();
}

}  // namespace
}  // namespace kivo::db

namespace kivo::db {
namespace {

// A minimal event that returns the type and dimensions it was built with, so a test can choose
// exactly what is stored.
class Event final : public TelemetryEventSource {
 public:
  Event(std::string type, std::map<std::string, std::string> dims) : type_(std::move(type)), dims_(std::move(dims)) {}
  std::string get_event_type() const override { return type_; }
  std::map<std::string, std::string> get_dimensions() const override { return dims_; }

 private:
  std::string type_;
  std::map<std::string, std::string> dims_;
};

TEST_F(ModelsTest, TelemetryEventsKeepTheirDimensionsPerUser) {
  // A quote, a backslash and control characters all need escaping in JSON, in keys as well as
  // values, and must come back unchanged.
  const std::map<std::string, std::string> tricky = {{"quote\"key", "back\\slash"}, {"ctl", "\x01\n"}};
  auto done = on([&](Connection& c) -> Result<void> {
    KIVO_TRY_VOID(insert_telemetry_row(c, Event("logout", {}), std::string("u")));
    KIVO_TRY_VOID(insert_telemetry_row(c, Event("item.create", tricky), std::string("u")));
    KIVO_TRY_VOID(insert_telemetry_row(c, Event("anonymous", {}), std::nullopt));
    // Written by hand to get contents that are not an object: an array and a null. Both must list
    // as events without dimensions and not fail the listing.
    KIVO_TRY_VOID(c.execute_batch(
        "INSERT INTO telemetry_events (timestamp, event_type, extra_data, user_id) VALUES (1, 'odd', '[1]', 'u');"
        "INSERT INTO telemetry_events (timestamp, event_type, extra_data, user_id) VALUES (1, 'null', NULL, 'u');"));

    // Reads the raw column, because the listing shows no dimensions for both `{}` and null; an
    // event without dimensions must be stored as `{}`.
    auto raw = KIVO_TRY(c.prepare("SELECT extra_data FROM telemetry_events WHERE event_type = 'logout'"));
    KIVO_TRY(raw.step());
    EXPECT_EQ(KIVO_TRY(raw.get_text("extra_data")), "{}");

    auto events = KIVO_TRY(list_telemetry_events(c, "u"));
    // The four are logout, item.create, odd and null; the anonymous event belongs to no user and
    // is left out.
    EXPECT_EQ(events.size(), 4u);
    for (const auto& e : events) {
      if (e.event_type == "item.create") {
        EXPECT_EQ(e.dimensions, tricky);
      } else {
        EXPECT_TRUE(e.dimensions.empty()) << e.event_type;
      }
    }
    // Exactly the rows listed go: one stored after the listing stays, as does
    // the event without a user.
    KIVO_TRY_VOID(insert_telemetry_row(c, Event("later", {}), std::string("u")));
    // The ids come from the earlier listing, not from a new query, so the event stored in between
    // is not among them.
    std::vector<std::int64_t> ids;
    for (const auto& e : events) ids.push_back(e.id);
    EXPECT_EQ(KIVO_TRY(delete_telemetry_events(c, ids)), 4);
    auto left = KIVO_TRY(list_telemetry_events(c, "u"));
    EXPECT_EQ(left.size(), 1u);
    if (!left.empty()) {
      EXPECT_EQ(left[0].event_type, "later");
    }
    auto rest = KIVO_TRY(c.prepare("SELECT count(*) AS n FROM telemetry_events"));
    KIVO_TRY(rest.step());
    // What remains is "later" and the anonymous event, which the listing for "u" cannot show.
    EXPECT_EQ(KIVO_TRY(rest.get_int("n")), 2);
    return {};
  });
  EXPECT_TRUE(done.has_value()) << done.error().message();
}

}  // namespace
}  // namespace kivo::db
