// Rows of `user_settings`: the persistent settings of each user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kivo-db/connection.h"

namespace kivo::db {

enum class UserSettingKey { DefaultShareId, DefaultFormat };

// "default_share_id" or "default_format", the text that `setting_key` holds.
std::string_view user_setting_key_text(UserSettingKey key);

struct UserSettingRow {
  std::string user_id;
  std::string setting_key;
  std::optional<std::string> setting_value;
  std::int64_t updated_at;
};

// Stores the value (NULL when absent), replacing the user's row for the key.
// Fails with "second time provided was later than self" when the clock is
// before 1970.
Result<void> set_user_setting(Connection& conn, std::string_view user_id, UserSettingKey key,
                              const std::optional<std::string>& value);
// The user's rows, keys ascending.
Result<std::vector<UserSettingRow>> list_user_settings(Connection& conn, std::string_view user_id);
Result<std::optional<UserSettingRow>> select_user_setting(Connection& conn, std::string_view user_id,
                                                          std::string_view key);
// The number of rows deleted (0 or 1).
Result<std::int64_t> delete_user_setting(Connection& conn, std::string_view user_id, std::string_view key);

}  // namespace kivo::db
