// Rows of `core_event_cursors`: per user, the id of the last account event
// taken in from the service's core event stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kivo-db/connection.h"

namespace kivo::db {

struct CoreEventCursor {
  std::string user_id;
  std::string event_id;
  std::int64_t updated_at;
};

extern const std::string_view kSelectCoreEventCursorSql;
extern const std::string_view kUpdateCoreEventCursorSql;
extern const std::string_view kInsertCoreEventCursorSql;

Result<std::optional<CoreEventCursor>> select_core_event_cursor(Connection& conn, std::string_view user_id);
Result<void> upsert_core_event_cursor(Connection& conn, std::string_view user_id, std::string_view event_id,
                                      std::int64_t updated_at);

}  // namespace kivo::db
