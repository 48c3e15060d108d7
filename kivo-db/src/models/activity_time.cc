#include "kivo-db/models/activity_time.h"

#include "base/try_void.h"

namespace kivo::db {

Result<std::optional<ActivityTimeRow>> select_activity_time(Connection& conn, const std::optional<std::string>& user_id,
                                                            std::string_view activity) {
  auto stmt =
      user_id
          ? conn.prepare("SELECT user_id, activity, timestamp FROM activity_time WHERE user_id = ?1 AND activity = ?2")
          : conn.prepare(
                "SELECT user_id, activity, timestamp FROM activity_time WHERE user_id IS NULL AND activity = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (user_id) {
    KIVO_TRY_VOID(stmt->bind_text(1, *user_id));
    KIVO_TRY_VOID(stmt->bind_text(2, activity));
  } else {
    KIVO_TRY_VOID(stmt->bind_text(1, activity));
  }
  bool row = KIVO_TRY(stmt->step());
  if (!row) return std::optional<ActivityTimeRow>();
  ActivityTimeRow out;
  out.user_id = KIVO_TRY(stmt->get_optional_text("user_id"));
  out.activity = KIVO_TRY(stmt->get_text("activity"));
  out.timestamp = KIVO_TRY(stmt->get_int("timestamp"));
  return std::optional<ActivityTimeRow>(std::move(out));
}

Result<void> set_activity_time(Connection& conn, const std::optional<std::string>& user_id, std::string_view activity,
                               std::int64_t timestamp) {
  auto stmt = conn.prepare("INSERT OR REPLACE INTO activity_time (user_id, activity, timestamp) VALUES (?1, ?2, ?3)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_optional_text(1, user_id));
  KIVO_TRY_VOID(stmt->bind_text(2, activity));
  KIVO_TRY_VOID(stmt->bind_int(3, timestamp));
  return stmt->run();
}

}  // namespace kivo::db
