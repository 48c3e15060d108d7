#include "kivo-db/models/telemetry_event.h"

#include "base/json.h"
#include "base/try_void.h"
#include "kivo-db/db_manager.h"

namespace kivo::db {

namespace {

using Dimensions = std::map<std::string, std::string>;

std::string write_dimensions(const Dimensions& dimensions) {
  base::json::Writer w;
  w.begin_object();
  for (const auto& [key, value] : dimensions) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  return w.take();
}

// A JSON object whose values are strings, with nothing but white space after
// it; anything else reads as no dimensions.
Dimensions read_dimensions(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = base::json::parse_with(*text, [](base::json::Reader& r) -> base::Result<Dimensions> {
    Dimensions out;
    auto read = r.read_object("a map", [&](std::string_view key, base::json::Reader& rr) -> base::Result<void> {
      auto value = rr.read_string();
      if (!value) return std::unexpected(std::move(value.error()));
      out.insert_or_assign(std::string(key), std::move(*value));
      return {};
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
  });
  return parsed ? std::move(*parsed) : Dimensions();
}

}  // namespace

Result<void> insert_telemetry_row(Connection& conn, const TelemetryEventSource& event,
                                  const std::optional<std::string>& user_id) {
  std::string event_type = event.get_event_type();
  std::string extra_data = write_dimensions(event.get_dimensions());
  std::int64_t now = unix_now();
  auto stmt = conn.prepare(
      "INSERT INTO telemetry_events (timestamp, event_type, extra_data, user_id)\n"
      "                 VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_int(1, now));
  KIVO_TRY_VOID(stmt->bind_text(2, event_type));
  KIVO_TRY_VOID(stmt->bind_text(3, extra_data));
  KIVO_TRY_VOID(stmt->bind_optional_text(4, user_id));
  return stmt->run();
}

Result<std::vector<TelemetryEvent>> list_telemetry_events(Connection& conn, std::string_view user_id) {
  auto stmt = conn.prepare(
      "SELECT id, timestamp, event_type, extra_data, user_id\n"
      "                 FROM telemetry_events\n"
      "                 WHERE user_id = ?1\n"
      "                 ORDER BY timestamp ASC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  KIVO_TRY_VOID(stmt->bind_text(1, user_id));
  std::vector<TelemetryEventRow> rows;
  for (;;) {
    bool more = KIVO_TRY(stmt->step());
    if (!more) break;
    TelemetryEventRow row;
    row.id = KIVO_TRY(stmt->get_int("id"));
    row.timestamp = KIVO_TRY(stmt->get_int("timestamp"));
    row.event_type = KIVO_TRY(stmt->get_text("event_type"));
    row.extra_data = KIVO_TRY(stmt->get_optional_text("extra_data"));
    row.user_id = KIVO_TRY(stmt->get_optional_text("user_id"));
    rows.push_back(std::move(row));
  }
  std::vector<TelemetryEvent> out;
  out.reserve(rows.size());
  for (TelemetryEventRow& row : rows) {
    out.push_back(TelemetryEvent{std::move(row.event_type), std::move(row.user_id), read_dimensions(row.extra_data),
                                 row.timestamp, row.id});
  }
  return out;
}

Result<std::int64_t> delete_telemetry_events(Connection& conn, std::span<const std::int64_t> ids) {
  return conn.transaction([&]() -> Result<std::int64_t> {
    std::int64_t removed = 0;
    for (const std::int64_t id : ids) {
      auto stmt = conn.prepare("DELETE FROM telemetry_events WHERE id = ?1");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      KIVO_TRY_VOID(stmt->bind_int(1, id));
      KIVO_TRY_VOID(stmt->run());
      removed += conn.changes();
    }
    return removed;
  });
}

}  // namespace kivo::db
