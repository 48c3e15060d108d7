#include "kivo-db/models/user_setting.h"

#include <chrono>

#include "base/try_void.h"

namespace kivo::db {

std::string_view user_setting_key_text(UserSettingKey key) {
  return key == UserSettingKey::DefaultShareId ? "default_share_id" : "default_format";
}

namespace {
Result<UserSettingRow> read_row(const Statement& s) {
  UserSettingRow row;
  row.user_id = KIVO_TRY(s.get_text("user_id"));
  row.setting_key = KIVO_TRY(s.get_text("setting_key"));
  row.setting_value = KIVO_TRY(s.get_optional_text("setting_value"));
  row.updated_at = KIVO_TRY(s.get_int("updated_at"));
  return row;
}
}  // namespace

Result<void> set_user_setting(Connection& conn, std::string_view user_id, UserSettingKey key,
                              const std::optional<std::string>& value) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return base::fail("second time provided was later than self");
  std::int64_t updated_at = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  auto stmt = conn.prepare(
      "INSERT OR REPLACE INTO user_settings (user_id, setting_key, setting_value, updated_at) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_text(1, user_id));
  KIVO_TRY_VOID(stmt->bind_text(2, user_setting_key_text(key)));
  KIVO_TRY_VOID(stmt->bind_optional_text(3, value));
  KIVO_TRY_VOID(stmt->bind_int(4, updated_at));
  return stmt->run();
}

Result<std::vector<UserSettingRow>> list_user_settings(Connection& conn, std::string_view user_id) {
  auto stmt = conn.prepare(
      "SELECT user_id, setting_key, setting_value, updated_at FROM user_settings WHERE user_id = ?1 ORDER BY "
      "setting_key ASC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_text(1, user_id));
  std::vector<UserSettingRow> rows;
  for (;;) {
    bool more = KIVO_TRY(stmt->step());
    if (!more) break;
    rows.push_back(KIVO_TRY(read_row(*stmt)));
  }
  return rows;
}

Result<std::optional<UserSettingRow>> select_user_setting(Connection& conn, std::string_view user_id,
                                                          std::string_view key) {
  auto stmt = conn.prepare(
      "SELECT user_id, setting_key, setting_value, updated_at FROM user_settings WHERE user_id = ?1 AND setting_key = "
      "?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_text(1, user_id));
  KIVO_TRY_VOID(stmt->bind_text(2, key));
  bool row = KIVO_TRY(stmt->step());
  if (!row) return std::optional<UserSettingRow>();
  return std::optional<UserSettingRow>(KIVO_TRY(read_row(*stmt)));
}

Result<std::int64_t> delete_user_setting(Connection& conn, std::string_view user_id, std::string_view key) {
  auto stmt = conn.prepare("DELETE FROM user_settings WHERE user_id = ?1 AND setting_key = ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_text(1, user_id));
  KIVO_TRY_VOID(stmt->bind_text(2, key));
  KIVO_TRY_VOID(stmt->run());
  return conn.changes();
}

}  // namespace kivo::db
