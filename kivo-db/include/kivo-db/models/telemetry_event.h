// Rows of `telemetry_events`: usage events queued until they are sent.
//
// `extra_data` holds the event's dimensions as one compact JSON object of
// strings ({} when there are none).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kivo-db/connection.h"

namespace kivo::db {

// One usage event as the core library hands it to the telemetry store.
class TelemetryEventSource {
 public:
  virtual ~TelemetryEventSource() = default;
  virtual std::string get_event_type() const = 0;
  virtual std::map<std::string, std::string> get_dimensions() const = 0;
};

struct TelemetryEventRow {
  std::int64_t id;
  std::int64_t timestamp;
  std::string event_type;
  std::optional<std::string> extra_data;
  std::optional<std::string> user_id;
};

// One queued event as listed, with its row id (to delete it once sent).
struct TelemetryEvent {
  std::string event_type;
  std::optional<std::string> user_id;
  std::map<std::string, std::string> dimensions;
  std::int64_t timestamp;
  std::int64_t id = 0;
};

// The user's events, oldest first. Unreadable `extra_data` gives empty
// dimensions, never an error.
Result<std::vector<TelemetryEvent>> list_telemetry_events(Connection& conn, std::string_view user_id);
// Removes the rows of these ids, in one transaction (rows stored meanwhile
// by another process stay); the number removed.
Result<std::int64_t> delete_telemetry_events(Connection& conn, std::span<const std::int64_t> ids);

}  // namespace kivo::db
