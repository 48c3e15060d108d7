// The schema of `kivo-cli.db`: an ordered list of numbered migrations.
//
// The bookkeeping table `migrations` holds one row per applied migration (its
// id, its description and when it was applied, in Unix seconds). At every
// start each migration whose id is not recorded is applied, in list order.
// A migration runs in one BEGIN IMMEDIATE transaction: its row is checked
// again, its SQL text runs unchanged, its row is inserted, and all of it
// commits together, so neither a crash nor a second process starting at the
// same time can leave a migration half applied.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kivo-db/connection.h"

namespace kivo::db {

class DbPool;

struct Migration {
  std::int64_t id;
  std::string description;
  std::string sql;
};

// The CREATE TABLE IF NOT EXISTS statement of `migrations`.
extern const std::string_view kCreateMigrationsTableSql;

// The seven migrations, in order.
const std::vector<Migration>& run_migrations_list();

// "Failed to create migrations table: {}".
Result<void> create_migrations_table_on(Connection& conn);
// Whether `migrations` holds a row with `id`.
Result<bool> migration_applied_on(Connection& conn, std::int64_t id);
// Applies one migration and records it, in one transaction; a migration that
// another process recorded meanwhile is left alone.
Result<void> apply_migration_on(Connection& conn, const Migration& migration);
// "Failed to record migration: {}".
base::Error migration_record_error(const base::Error& error);

boost::asio::awaitable<Result<void>> create_migrations_table(const DbPool& pool);
boost::asio::awaitable<Result<void>> run_migrations(const DbPool& pool);

}  // namespace kivo::db
