// Rows of `folder_keys`: the decrypted keys of folders, per user.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo-db/connection.h"

namespace kivo::db {

struct FolderKeyRow {
  std::int64_t id;
  std::string user_id;
  std::string share_id;
  std::string folder_id;
  std::int64_t key_rotation;
  base::SecretBytes folder_key;
  std::int64_t created_at;
};

extern const std::string_view kSelectFolderKeysSql;
extern const std::string_view kUpdateFolderKeySql;
extern const std::string_view kInsertFolderKeySql;

// The user's keys of one folder of one share, in ascending key rotation.
Result<std::vector<FolderKeyRow>> select_folder_keys(Connection& conn, std::string_view user_id,
                                                     std::string_view share_id, std::string_view folder_id);
Result<void> upsert_folder_key(Connection& conn, std::string_view user_id, std::string_view share_id,
                               std::string_view folder_id, std::int64_t key_rotation, std::span<const std::uint8_t> key,
                               std::int64_t created_at);

}  // namespace kivo::db
