// Sending the user's stored usage events, before a session command runs.
//
// The last send is the user's "telemetry_sent" activity time. The first run
// of a user only starts the send period; later runs send nothing until the
// period has passed since the last send. Then, when events are stored, the
// account's telemetry setting decides: 1 sends them in batches of at most
// 500 (dimensions: the stored ones with the platform and the plan tier set
// over them) and deletes them once every batch was taken; any other value
// deletes them unsent, since the account does not want them. Either way the
// period starts again. A failure keeps every stored event and the last send
// time, so a later run tries again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "kivo-db/db.h"
#include "kivo/client_fwd.h"

namespace kivo::cli {

// One day between sends.
inline constexpr std::int64_t kTelemetrySendPeriodSeconds = 24 * 60 * 60;

boost::asio::awaitable<base::Result<void>> send_telemetry_events(const std::string& user_id, const db::DbPool& pool,
                                                                 const KivoClient& client);

}  // namespace kivo::cli
