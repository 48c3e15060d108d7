#include "kivo-db/migrations.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "kivo-db/db.h"

namespace kivo::db {

namespace {

constexpr const char* kLog = "kivo_db::db";

struct Line {
  int indent;
  std::string_view text;
};

// A migration's SQL text: a line feed, each line indented and ended with a
// line feed, then 16 blanks.
std::string migration_sql(std::initializer_list<Line> lines) {
  std::string out = "\n";
  for (const Line& l : lines) {
    out.append(static_cast<std::size_t>(l.indent), ' ');
    out.append(l.text);
    out.push_back('\n');
  }
  out.append(16, ' ');
  return out;
}

std::vector<Migration> build_migrations() {
  std::vector<Migration> list;
  list.push_back({1, "Create telemetry_events table",
                  migration_sql({{20, "CREATE TABLE telemetry_events ("},
                                 {24, "id INTEGER PRIMARY KEY AUTOINCREMENT,"},
                                 {24, "timestamp INTEGER NOT NULL,"},
                                 {24, "event_type TEXT NOT NULL,"},
                                 {24, "extra_data TEXT,"},
                                 {24, "user_id TEXT"},
                                 {20, ");"},
                                 {20, "CREATE INDEX idx_telemetry_events_user_id ON telemetry_events(user_id);"}})});
  list.push_back({2, "Create activity_time table",
                  migration_sql({{20, "CREATE TABLE activity_time ("},
                                 {24, "user_id TEXT,"},
                                 {24, "activity TEXT NOT NULL,"},
                                 {24, "timestamp INTEGER NOT NULL,"},
                                 {24, "PRIMARY KEY (user_id, activity)"},
                                 {20, ");"},
                                 {20, "CREATE INDEX idx_activity_time_user_id ON activity_time(user_id);"}})});
  list.push_back(
      {3, "Create share_keys table",
       migration_sql({{20, "CREATE TABLE share_keys ("},
                      {24, "id INTEGER PRIMARY KEY AUTOINCREMENT,"},
                      {24, "user_id TEXT NOT NULL,"},
                      {24, "share_id TEXT NOT NULL,"},
                      {24, "key_rotation INTEGER NOT NULL,"},
                      {24, "share_key BLOB NOT NULL,"},
                      {24, "created_at INTEGER NOT NULL"},
                      {20, ");"},
                      {20, "CREATE UNIQUE INDEX idx_share_keys_unique ON share_keys(user_id, share_id, key_rotation);"},
                      {20, "CREATE INDEX idx_share_keys_lookup ON share_keys(user_id, share_id);"}})});
  list.push_back(
      {4, "Create folder_keys table",
       migration_sql({{20, "CREATE TABLE folder_keys ("},
                      {24, "id INTEGER PRIMARY KEY AUTOINCREMENT,"},
                      {24, "user_id TEXT NOT NULL,"},
                      {24, "share_id TEXT NOT NULL,"},
                      {24, "folder_id TEXT NOT NULL,"},
                      {24, "key_rotation INTEGER NOT NULL,"},
                      {24, "folder_key BLOB NOT NULL,"},
                      {24, "created_at INTEGER NOT NULL"},
                      {20, ");"},
                      {20,
                       "CREATE UNIQUE INDEX idx_folder_keys_unique ON folder_keys(user_id, share_id, "
                       "folder_id, key_rotation);"},
                      {20, "CREATE INDEX idx_folder_keys_lookup ON folder_keys(user_id, share_id, folder_id);"}})});
  list.push_back({5, "Create user_settings table",
                  migration_sql({{20, "CREATE TABLE user_settings ("},
                                 {24, "user_id TEXT NOT NULL,"},
                                 {24, "setting_key TEXT NOT NULL,"},
                                 {24, "setting_value TEXT,"},
                                 {24, "updated_at INTEGER NOT NULL,"},
                                 {24, "PRIMARY KEY (user_id, setting_key)"},
                                 {20, ");"},
                                 {20, "CREATE INDEX idx_user_settings_user_id ON user_settings(user_id);"}})});
  list.push_back({6, "Create core_event_cursors table",
                  migration_sql({{20, "CREATE TABLE core_event_cursors ("},
                                 {24, "user_id TEXT NOT NULL PRIMARY KEY,"},
                                 {24, "event_id TEXT NOT NULL,"},
                                 {24, "updated_at INTEGER NOT NULL"},
                                 {20, ");"}})});
  list.push_back({7, "Create organization_policies table",
                  migration_sql({{20, "CREATE TABLE organization_policies ("},
                                 {24, "user_id TEXT NOT NULL PRIMARY KEY,"},
                                 {24, "policy_json TEXT NOT NULL,"},
                                 {24, "updated_at INTEGER NOT NULL"},
                                 {20, ");"}})});
  return list;
}

}  // namespace

const std::string_view kCreateMigrationsTableSql =
    "CREATE TABLE IF NOT EXISTS migrations (\n"
    "                    id INTEGER PRIMARY KEY,\n"
    "                    description TEXT NOT NULL,\n"
    "                    applied_at INTEGER NOT NULL\n"
    "                )";

const std::vector<Migration>& run_migrations_list() {
  static const std::vector<Migration> list = build_migrations();
  return list;
}

Result<void> create_migrations_table_on(Connection& conn) {
  auto fail = [](const base::Error& e) {
    return base::fail(fmt::format("Failed to create migrations table: {}", e.message()));
  };
  auto stmt = conn.prepare(kCreateMigrationsTableSql);
  if (!stmt) return fail(stmt.error());
  if (stmt->parameter_count() != 0) return base::fail("Failed to create migrations table: statement has parameters");
  if (auto ran = stmt->run(); !ran) return fail(ran.error());
  return {};
}

Result<bool> migration_applied_on(Connection& conn, std::int64_t id) {
  auto stmt = conn.prepare("SELECT id FROM migrations WHERE id = ?1");
  if (!stmt) return base::fail(fmt::format("Failed to prepare statement: {}", stmt.error().message()));
  if (auto bound = stmt->bind_int(1, id); !bound) return std::unexpected(std::move(bound.error()));
  return stmt->step();
}

base::Error migration_record_error(const base::Error& error) {
  return base::Error(fmt::format("Failed to record migration: {}", error.message()));
}

Result<void> apply_migration_on(Connection& conn, const Migration& migration) {
  auto execute_error = [](const base::Error& e) {
    return base::Error(fmt::format("Failed to execute migration: {}", e.message()));
  };
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return std::unexpected(execute_error(begun.error()));
  auto body = [&]() -> Result<void> {
    auto applied = migration_applied_on(conn, migration.id);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (*applied) return {};
    if (auto ran = conn.execute_batch(migration.sql); !ran) return std::unexpected(execute_error(ran.error()));
    auto insert = conn.prepare("INSERT INTO migrations (id, description, applied_at) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(migration_record_error(insert.error()));
    Result<void> recorded = insert->bind_int(1, migration.id);
    if (recorded) recorded = insert->bind_text(2, migration.description);
    if (recorded) recorded = insert->bind_int(3, unix_now());
    if (recorded) recorded = insert->run();
    if (!recorded) return std::unexpected(migration_record_error(recorded.error()));
    return {};
  };
  Result<void> out = body();
  if (out) {
    if (auto committed = conn.execute_batch("COMMIT"); !committed)
      out = std::unexpected(migration_record_error(committed.error()));
  }
  if (!out) (void)conn.execute_batch("ROLLBACK");
  return out;
}

boost::asio::awaitable<Result<void>> create_migrations_table(const DbPool& pool) {
  auto conn = co_await get_db_connection(pool);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return co_await run_on_connection(*conn, [](Connection& c) { return create_migrations_table_on(c); });
}

namespace {

// The ids `migrations` holds, read in one statement: at a start that finds
// every migration applied, one read of the table rather than one each.
Result<std::vector<std::int64_t>> applied_migration_ids_on(Connection& conn) {
  auto stmt = conn.prepare("SELECT id FROM migrations");
  if (!stmt) return base::fail(fmt::format("Failed to prepare statement: {}", stmt.error().message()));
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return ids;
    auto id = stmt->get_int("id");
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
}

}  // namespace

boost::asio::awaitable<Result<void>> run_migrations(const DbPool& pool) {
  const std::vector<Migration>& list = run_migrations_list();
  auto conn = co_await get_db_connection(pool);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The checks and the migrations run one after another on this connection:
  // one job of the blocking pool does them all, rather than one job each. A
  // migration found missing is checked again inside its own transaction.
  auto migrating = run_on_connection(*conn, [&list](Connection& c) -> Result<void> {
    auto applied = applied_migration_ids_on(c);
    if (!applied) return std::unexpected(std::move(applied.error()));
    for (const Migration& migration : list) {
      if (std::ranges::find(*applied, migration.id) != applied->end()) continue;
      LOG_INFO(kLog, "Running migration {}: {}", migration.id, migration.description);
      if (auto done = apply_migration_on(c, migration); !done) return done;
      LOG_INFO(kLog, "Migration {} completed", migration.id);
    }
    return {};
  });
  co_return co_await std::move(migrating);
}

}  // namespace kivo::db
