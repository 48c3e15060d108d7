#include "kivo-db/models/core_event_cursor.h"

#include "base/try_void.h"

namespace kivo::db {

const std::string_view kSelectCoreEventCursorSql =
    "SELECT user_id, event_id, updated_at FROM core_event_cursors WHERE user_id = ?1";
const std::string_view kUpdateCoreEventCursorSql =
    "UPDATE core_event_cursors SET event_id = ?2, updated_at = ?3\n"
    "                 WHERE user_id = ?1";
const std::string_view kInsertCoreEventCursorSql =
    "INSERT INTO core_event_cursors (user_id, event_id, updated_at)\n"
    "                 VALUES (?1, ?2, ?3)";

Result<std::optional<CoreEventCursor>> select_core_event_cursor(Connection& conn, std::string_view user_id) {
  auto stmt = conn.prepare(kSelectCoreEventCursorSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_text(1, user_id));
  bool row = KIVO_TRY(stmt->step());
  if (!row) return std::optional<CoreEventCursor>();
  CoreEventCursor cursor;
  cursor.user_id = KIVO_TRY(stmt->get_text("user_id"));
  cursor.event_id = KIVO_TRY(stmt->get_text("event_id"));
  cursor.updated_at = KIVO_TRY(stmt->get_int("updated_at"));
  return std::optional<CoreEventCursor>(std::move(cursor));
}

Result<void> upsert_core_event_cursor(Connection& conn, std::string_view user_id, std::string_view event_id,
                                      std::int64_t updated_at) {
  return update_or_insert(conn, kUpdateCoreEventCursorSql, kInsertCoreEventCursorSql,
                          [&](Statement& s) -> Result<void> {
                            KIVO_TRY_VOID(s.bind_text(1, user_id));
                            KIVO_TRY_VOID(s.bind_text(2, event_id));
                            KIVO_TRY_VOID(s.bind_int(3, updated_at));
                            return {};
                          });
}

}  // namespace kivo::db
