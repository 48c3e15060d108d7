// Writes of the telemetry store.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "kivo-db/connection.h"
#include "kivo-db/models/telemetry_event.h"

namespace kivo::db {

// Queues one event with the current time; the dimensions are stored as a
// compact JSON object ("Failed to serialize dimensions" if they cannot be).
Result<void> insert_telemetry_row(Connection& conn, const TelemetryEventSource& event,
                                  const std::optional<std::string>& user_id);

}  // namespace kivo::db
