/*
 * Compares the migration list with fixed texts and lengths, then checks what the database holds
 * after being opened new, already migrated, partly migrated or in conflict. The fixture's `open`
 * goes through `open_database`, which applies the migrations not yet recorded. Tests that need an
 * earlier state build it by hand on `empty_db_file()` with a bare pool, which applies nothing by
 * itself. A pool that prepares such a state ends with its inner scope before the same file is
 * opened again, and both openings must use the same `test_key()`.
 */
#include "kivo-db/migrations.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/try_void.h"
#include "test_support.h"

namespace kivo::db {
namespace {

using testing::DbTest;
using testing::test_key;

struct LengthCase {
  std::int64_t id;
  const char* description;
  std::size_t length;
};

// Rows stand in the order of the migration list, since the two are compared index by index.
// `length` counts every byte of the SQL, including line breaks and indentation, so merely
// reindenting a statement changes it.
constexpr LengthCase kLengths[] = {
    {1, "Create telemetry_events table", 426},
    {2, "Create activity_time table", 369},
    {3, "Create share_keys table", 598},
    {4, "Create folder_keys table", 675},
    {5, "Create user_settings table", 429},
    {6, "Create core_event_cursors table", 253},
    {7, "Create organization_policies table", 259},
};

TEST(MigrationList, TextsHaveTheirExactLayout) {
  const auto& list = run_migrations_list();
  // Stops the test on a mismatch, so the loop cannot index past the end of `kLengths`.
  ASSERT_EQ(list.size(), std::size(kLengths));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].id);
    EXPECT_EQ(list[i].id, kLengths[i].id);
    EXPECT_EQ(list[i].description, kLengths[i].description);
    EXPECT_EQ(list[i].sql.size(), kLengths[i].length);
    EXPECT_TRUE(list[i].sql.starts_with("\n                    CREATE TABLE "));
    EXPECT_TRUE(list[i].sql.ends_with(");\n                ") || list[i].sql.ends_with(";\n                "));
  }
  EXPECT_EQ(kCreateMigrationsTableSql.size(), 196u);
}

// Reads the recorded ids and the number of user tables through one connection.
struct Schema {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> applied_at;
  std::vector<std::string> tables;
};

Schema read_schema(Connection& c) {
  Schema s;
  auto m = c.prepare("SELECT id, applied_at FROM migrations ORDER BY id");
  EXPECT_TRUE(m.has_value());
  while (*m->step()) {
    s.ids.push_back(*m->get_int("id"));
    s.applied_at.push_back(*m->get_int("applied_at"));
  }
  // The filter drops SQLite's internal tables, such as sqlite_sequence, and the sort lets callers
  // compare with a fixed list.
  auto t = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  while (*t->step()) s.tables.push_back(*t->get_text("name"));
  return s;
}

TEST_F(DbTest, FreshDatabaseGetsAllSevenMigrations) {
  std::int64_t before = unix_now();
  DbPool pool = open();
  Schema s = with_connection(pool, [](Connection& c) { return read_schema(c); });
  EXPECT_EQ(s.ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));
  // The clock read before opening and the one read here bracket each stamp; a value in
  // milliseconds would be about a thousand times larger and exceed the upper bound.
  for (std::int64_t at : s.applied_at) {
    EXPECT_GE(at, before);  // whole seconds, not milliseconds
    EXPECT_LE(at, unix_now());
  }
  EXPECT_EQ(s.tables,
            (std::vector<std::string>{"activity_time", "core_event_cursors", "folder_keys", "migrations",
                                      "organization_policies", "share_keys", "telemetry_events", "user_settings"}));
}

TEST_F(DbTest, SecondStartChangesNothing) {
  Schema first;
  {
    DbPool pool = open();
    first = with_connection(pool, [](Connection& c) { return read_schema(c); });
  }
  DbPool pool = open();
  Schema second = with_connection(pool, [](Connection& c) { return read_schema(c); });
  EXPECT_EQ(second.ids, first.ids);
  EXPECT_EQ(second.applied_at, first.applied_at);
}

// An old database: only the first three migrations (and an unknown id) are
// recorded; the next start applies 4 to 7 in order and leaves the rest alone.
TEST_F(DbTest, OldDatabaseIsMigratedForward) {
  {
    DbPool pool(DbConnectionManager(empty_db_file(), test_key()));
    auto done = with_connection(pool, [](Connection& c) -> Result<void> {
      KIVO_TRY_VOID(create_migrations_table_on(c));
      // Indices 0 to 2 are ids 1 to 3.
      for (int i = 0; i < 3; ++i) KIVO_TRY_VOID(apply_migration_on(c, run_migrations_list()[i]));
      // Id 99 is above every known id, so a run that looked only at the highest recorded id would
      // wrongly skip 4 to 7.
      return c.execute_batch("INSERT INTO migrations (id, description, applied_at) VALUES (99, 'later', 1)");
    });
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  DbPool pool = open();
  Schema s = with_connection(pool, [](Connection& c) { return read_schema(c); });
  EXPECT_EQ(s.ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 99}));
  EXPECT_EQ(s.tables.size(), 8u);
}

// A migration whose SQL fails is rolled back whole: its record is not written
// and the migrations before it stay recorded.
TEST_F(DbTest, FailingMigrationStopsTheRunAndLeavesNoPart) {
  {
    DbPool pool(DbConnectionManager(empty_db_file(), test_key()));
    auto done = with_connection(pool, [](Connection& c) -> Result<void> {
      KIVO_TRY_VOID(create_migrations_table_on(c));
      KIVO_TRY_VOID(apply_migration_on(c, run_migrations_list()[0]));
      // This table takes the name that migration 3 creates. On the next opening id 1 is skipped,
      // id 2 is applied and id 3 fails.
      return c.execute_batch("CREATE TABLE share_keys (x INTEGER)");
    });
    ASSERT_TRUE(done.has_value());
  }
  auto failed = run(open_database(dir_, test_key()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to execute migration: table share_keys already exists");
  // A bare pool is needed to look inside, because `open_database` would run into the same conflict
  // again.
  DbPool pool(DbConnectionManager(empty_db_file(), test_key()));
  Schema s = with_connection(pool, [](Connection& c) { return read_schema(c); });
  EXPECT_EQ(s.ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(std::count(s.tables.begin(), s.tables.end(), "share_keys"), 1);
}

TEST_F(DbTest, MigrationRecordedMeanwhileIsNotRunAgain) {
  DbPool pool = open();
  // Index 3 is id 4, which `open` has already recorded. Applying it again must report success, as
  // when another process records it between the check and the run.
  auto again = with_connection(pool, [](Connection& c) { return apply_migration_on(c, run_migrations_list()[3]); });
  EXPECT_TRUE(again.has_value());
}

// Without the table the query is an error, not the answer "not applied", so
// `create_migrations_table_on` has to come before any such query.
TEST_F(DbTest, ExistenceQueryNeedsTheTable) {
  DbPool pool(DbConnectionManager(empty_db_file(), test_key()));
  auto applied = with_connection(pool, [](Connection& c) { return migration_applied_on(c, 1); });
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().message(), "Failed to prepare statement: no such table: migrations");
}

}  // namespace
}  // namespace kivo::db
