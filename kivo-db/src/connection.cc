#include "kivo-db/connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <utility>

#include "base/encoding.h"
#include "kivo-db/held_dir.h"

namespace kivo::db {

base::Error sqlite_error(sqlite3* db, int rc) {
  int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // A file the library could not open in a held directory because it is not
  // a regular file of the user's with no other name (another user's journal,
  // a hard link at the write-ahead log's name, say) is named with why, in
  // place of the library's "unable to open database file", "disk I/O error"
  // or "file is not a database".
  if (const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
      file != nullptr && may_follow_held_refusal(rc)) {
    if (auto refused = take_held_refusal(file)) {
      return base::Error::of(SqliteError{rc & 0xff, extended, true}, refused->message());
    }
  }
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error::of(SqliteError{rc & 0xff, extended}, text != nullptr ? text : sqlite3_errstr(rc));
}

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}
Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

base::Error Statement::last_error(int rc) const { return sqlite_error(db_, rc); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<void> Statement::bind_text(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

Result<int> Statement::column_index(std::string_view column) const {
  int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    if (name != nullptr && column == name) return i;
  }
  return base::fail(fmt::format("Invalid column name: {}", column));
}

Result<int> Statement::typed_column(std::string_view column, int want_type, bool null_ok) const {
  auto index = column_index(column);
  if (!index) return index;
  int type = sqlite3_column_type(stmt_, *index);
  if (type == want_type || (null_ok && type == SQLITE_NULL)) return *index;
  return base::fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), *index, column));
}

Result<std::int64_t> Statement::get_int(std::string_view column) const {
  auto index = typed_column(column, SQLITE_INTEGER, false);
  if (!index) return std::unexpected(std::move(index.error()));
  return sqlite3_column_int64(stmt_, *index);
}

Result<std::string> Statement::get_text(std::string_view column) const {
  auto index = typed_column(column, SQLITE_TEXT, false);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *index));
  std::string text(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *index)));
  if (!base::is_valid_utf8(text)) {
    return base::fail(fmt::format("Invalid UTF-8 text at index: {}, name: {}", *index, column));
  }
  return text;
}

Result<std::optional<std::string>> Statement::get_optional_text(std::string_view column) const {
  auto index = typed_column(column, SQLITE_TEXT, true);
  if (!index) return std::unexpected(std::move(index.error()));
  if (sqlite3_column_type(stmt_, *index) == SQLITE_NULL) return std::optional<std::string>();
  auto text = get_text(column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<base::SecretBytes> Statement::get_blob(std::string_view column) const {
  auto index = typed_column(column, SQLITE_BLOB, false);
  if (!index) return std::unexpected(std::move(index.error()));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *index));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *index));
  if (data == nullptr || size == 0) return base::SecretBytes();
  return base::SecretBytes(std::span(data, size));
}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}
Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db_, rc));
  }
  return Statement(db_, stmt);
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec wants a NUL-terminated text.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback() {
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(now).count();
}

}  // namespace kivo::db
