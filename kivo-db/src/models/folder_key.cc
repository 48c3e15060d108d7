#include "kivo-db/models/folder_key.h"

#include "base/try_void.h"

namespace kivo::db {

const std::string_view kSelectFolderKeysSql =
    "SELECT id, user_id, share_id, folder_id, key_rotation, folder_key, created_at\n"
    "                 FROM folder_keys\n"
    "                 WHERE user_id = ?1 AND share_id = ?2 AND folder_id = ?3\n"
    "                 ORDER BY key_rotation ASC";

const std::string_view kUpdateFolderKeySql =
    "UPDATE folder_keys SET folder_key = ?5, created_at = ?6\n"
    "                 WHERE user_id = ?1 AND share_id = ?2 AND folder_id = ?3 AND key_rotation = ?4";
const std::string_view kInsertFolderKeySql =
    "INSERT INTO folder_keys (user_id, share_id, folder_id, key_rotation, folder_key, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

Result<std::vector<FolderKeyRow>> select_folder_keys(Connection& conn, std::string_view user_id,
                                                     std::string_view share_id, std::string_view folder_id) {
  auto stmt = conn.prepare(kSelectFolderKeysSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_text(1, user_id));
  KIVO_TRY_VOID(stmt->bind_text(2, share_id));
  KIVO_TRY_VOID(stmt->bind_text(3, folder_id));
  std::vector<FolderKeyRow> rows;
  for (;;) {
    bool more = KIVO_TRY(stmt->step());
    if (!more) break;
    FolderKeyRow row{};
    row.id = KIVO_TRY(stmt->get_int("id"));
    row.user_id = KIVO_TRY(stmt->get_text("user_id"));
    row.share_id = KIVO_TRY(stmt->get_text("share_id"));
    row.folder_id = KIVO_TRY(stmt->get_text("folder_id"));
    row.key_rotation = KIVO_TRY(stmt->get_int("key_rotation"));
    row.folder_key = KIVO_TRY(stmt->get_blob("folder_key"));
    row.created_at = KIVO_TRY(stmt->get_int("created_at"));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<void> upsert_folder_key(Connection& conn, std::string_view user_id, std::string_view share_id,
                               std::string_view folder_id, std::int64_t key_rotation, std::span<const std::uint8_t> key,
                               std::int64_t created_at) {
  return update_or_insert(conn, kUpdateFolderKeySql, kInsertFolderKeySql, [&](Statement& s) -> Result<void> {
    KIVO_TRY_VOID(s.bind_text(1, user_id));
    KIVO_TRY_VOID(s.bind_text(2, share_id));
    KIVO_TRY_VOID(s.bind_text(3, folder_id));
    KIVO_TRY_VOID(s.bind_int(4, key_rotation));
    KIVO_TRY_VOID(s.bind_blob(5, key));
    KIVO_TRY_VOID(s.bind_int(6, created_at));
    return {};
  });
}

}  // namespace kivo::db
