// A thin, strict layer over one SQLCipher connection.
//
// Every value goes into a statement through a bound parameter; no caller
// splices values into SQL text. Columns are read by name with strict storage
// classes: an INTEGER column read as text, or a TEXT column that is not UTF-8,
// fails the read instead of being converted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kivo::db {

using base::Result;

// Tag of an error reported by the database library: its primary and extended
// result codes.
struct SqliteError {
  int code;
  int extended_code;
  // Whether the failure is a file refused in the database's held directory
  // (the error's text is that refusal), not the library's own.
  bool refused = false;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt);
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  int parameter_count() const;

  // Parameters are numbered from 1, as "?1" in the SQL text.
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_int(int index, std::int64_t value);
  Result<void> bind_blob(int index, std::span<const std::uint8_t> bytes);
  Result<void> bind_null(int index);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& text);

  // Advances; true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs a statement that yields no rows to its end.
  Result<void> run();

  // Strict reads of the current row by column name.
  Result<std::int64_t> get_int(std::string_view column) const;
  Result<std::string> get_text(std::string_view column) const;
  Result<std::optional<std::string>> get_optional_text(std::string_view column) const;
  Result<base::SecretBytes> get_blob(std::string_view column) const;

 private:
  Result<int> column_index(std::string_view column) const;
  Result<int> typed_column(std::string_view column, int want_type, bool null_ok) const;
  base::Error last_error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // Runs every statement of `sql` in text order; rows are ignored.
  Result<void> execute_batch(std::string_view sql);
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  std::int64_t changes() const;

  // Runs `body` between BEGIN IMMEDIATE and COMMIT, rolling back when it
  // fails or when the commit fails. Inside a transaction already open on
  // this connection, `body` runs as a part of that one, which decides.
  template <class F>
  auto transaction(F&& body) -> decltype(body()) {
    if (in_transaction()) return body();
    if (auto begun = execute_batch("BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
    auto out = body();
    if (!out) {
      rollback();
      return out;
    }
    if (auto committed = execute_batch("COMMIT"); !committed) {
      rollback();
      return std::unexpected(std::move(committed.error()));
    }
    return out;
  }

  sqlite3* raw() const { return db_; }
  // Whether a transaction is open on the connection.
  bool in_transaction() const;

 private:
  void rollback();
  sqlite3* db_ = nullptr;
};

// The error of the library for the latest call on `db` that returned `rc`.
// A file of a held directory that the library could not open, being no
// regular file of the user's, gives that refusal's text instead
// (`take_held_refusal`).
base::Error sqlite_error(sqlite3* db, int rc);

// Writes one row in the form of an upsert for a library without
// "ON CONFLICT ... DO UPDATE": inside one transaction, `update_sql` runs
// first and, when it changed no row, `insert_sql`. Both texts use the same
// numbered parameters, which `bind` sets on each statement.
template <class Bind>
Result<void> update_or_insert(Connection& conn, std::string_view update_sql, std::string_view insert_sql,
                              const Bind& bind) {
  return conn.transaction([&]() -> Result<void> {
    auto update = conn.prepare(update_sql);
    if (!update) return std::unexpected(std::move(update.error()));
    if (auto bound = bind(*update); !bound) return bound;
    if (auto ran = update->run(); !ran) return ran;
    if (conn.changes() > 0) return {};
    auto insert = conn.prepare(insert_sql);
    if (!insert) return std::unexpected(std::move(insert.error()));
    if (auto bound = bind(*insert); !bound) return bound;
    return insert->run();
  });
}

// Whole Unix seconds from the system clock (negative before 1970).
std::int64_t unix_now();

}  // namespace kivo::db
