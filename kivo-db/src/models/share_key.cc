#include "kivo-db/models/share_key.h"

#include "base/try_void.h"

namespace kivo::db {

const std::string_view kSelectShareKeysSql =
    "SELECT id, user_id, share_id, key_rotation, share_key, created_at\n"
    "                 FROM share_keys\n"
    "                 WHERE user_id = ?1 AND share_id = ?2\n"
    "                 ORDER BY key_rotation ASC";

// The library has no "ON CONFLICT ... DO UPDATE": the row is updated in place
// when it exists (keeping its id) and inserted otherwise, in one transaction.
const std::string_view kUpdateShareKeySql =
    "UPDATE share_keys SET share_key = ?4, created_at = ?5\n"
    "                 WHERE user_id = ?1 AND share_id = ?2 AND key_rotation = ?3";
const std::string_view kInsertShareKeySql =
    "INSERT INTO share_keys (user_id, share_id, key_rotation, share_key, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5)";

Result<std::vector<ShareKeyRow>> select_share_keys(Connection& conn, std::string_view user_id,
                                                   std::string_view share_id) {
  auto stmt = conn.prepare(kSelectShareKeysSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_text(1, user_id));
  KIVO_TRY_VOID(stmt->bind_text(2, share_id));
  std::vector<ShareKeyRow> rows;
  for (;;) {
    bool more = KIVO_TRY(stmt->step());
    if (!more) break;
    ShareKeyRow row{};
    row.id = KIVO_TRY(stmt->get_int("id"));
    row.user_id = KIVO_TRY(stmt->get_text("user_id"));
    row.share_id = KIVO_TRY(stmt->get_text("share_id"));
    row.key_rotation = KIVO_TRY(stmt->get_int("key_rotation"));
    row.share_key = KIVO_TRY(stmt->get_blob("share_key"));
    row.created_at = KIVO_TRY(stmt->get_int("created_at"));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<void> upsert_share_key(Connection& conn, std::string_view user_id, std::string_view share_id,
                              std::int64_t key_rotation, std::span<const std::uint8_t> key, std::int64_t created_at) {
  return update_or_insert(conn, kUpdateShareKeySql, kInsertShareKeySql, [&](Statement& s) -> Result<void> {
    KIVO_TRY_VOID(s.bind_text(1, user_id));
    KIVO_TRY_VOID(s.bind_text(2, share_id));
    KIVO_TRY_VOID(s.bind_int(3, key_rotation));
    KIVO_TRY_VOID(s.bind_blob(4, key));
    KIVO_TRY_VOID(s.bind_int(5, created_at));
    return {};
  });
}

}  // namespace kivo::db
