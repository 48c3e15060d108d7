// Rows of `share_keys`: the decrypted keys of shares, per user. The key bytes
// get no encryption of their own; the database file as a whole is encrypted.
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

struct ShareKeyRow {
  std::int64_t id;
  std::string user_id;
  std::string share_id;
  std::int64_t key_rotation;
  base::SecretBytes share_key;
  std::int64_t created_at;
};

extern const std::string_view kSelectShareKeysSql;
extern const std::string_view kUpdateShareKeySql;
extern const std::string_view kInsertShareKeySql;

// The user's keys of one share, in ascending key rotation.
Result<std::vector<ShareKeyRow>> select_share_keys(Connection& conn, std::string_view user_id,
                                                   std::string_view share_id);
// Writes one key: a row with the same user, share and rotation keeps its id
// and gets the new key and time.
Result<void> upsert_share_key(Connection& conn, std::string_view user_id, std::string_view share_id,
                              std::int64_t key_rotation, std::span<const std::uint8_t> key, std::int64_t created_at);

}  // namespace kivo::db
