// Rows of `activity_time`: when a named activity last happened, per user.
// The user may be absent (NULL); such rows never collide with each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kivo-db/connection.h"

namespace kivo::db {

inline constexpr std::string_view kTelemetrySentActivity = "telemetry_sent";

struct ActivityTimeRow {
  std::optional<std::string> user_id;
  std::string activity;
  std::int64_t timestamp;
};

// With a user id only that user's row; without one only rows without a user.
Result<std::optional<ActivityTimeRow>> select_activity_time(Connection& conn, const std::optional<std::string>& user_id,
                                                            std::string_view activity);
Result<void> set_activity_time(Connection& conn, const std::optional<std::string>& user_id, std::string_view activity,
                               std::int64_t timestamp);

}  // namespace kivo::db
