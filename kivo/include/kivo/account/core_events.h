// Following the account's core event stream, for one reason only: to notice
// that the user's keys changed on another device, and then to drop the keys
// this machine keeps (the key-cache file "user_keys.enc" and the unlocked
// keys in the client's cache) so the next key operation reads them afresh.
//
// The position in the stream is a per-user cursor in the local database.
// With no cursor yet, the sync only places it at the head of the stream
// (GET /core/v4/events/latest); older events are never read. A cursor younger
// than 30 minutes is left alone, so most commands send nothing. Otherwise up
// to 10 pages are read (GET /core/v4/events/{cursor}), and the cursor moves to
// where the last page ends; its time is refreshed even when the id is the
// same, which restarts the 30-minute wait.
//
// The sync never fails its caller: any failure becomes one warning, and the
// cursor keeps its old value so the next run reads the same pages again.
// Token and agent sessions have no user keys and skip it entirely.
// Log target: `kivo::core_events`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "base/result.h"
#include "kivo/api/event.h"
#include "kivo/client_fwd.h"

namespace kivo {

inline constexpr std::int64_t kCoreEventRefreshAge = 1800;  // seconds
inline constexpr int kCoreEventPageLimit = 10;

boost::asio::awaitable<void> sync_core_events(const KivoClient& client);

// The same at a given time (Unix seconds), for tests of the cursor's age.
boost::asio::awaitable<void> sync_core_events_at(const KivoClient& client, std::int64_t now);

// The run behind `sync_core_events_at`, with its failure as a value.
boost::asio::awaitable<base::Result<void>> run_core_event_sync(const KivoClient& client, std::int64_t now);

// GET /core/v4/events/latest and GET /core/v4/events/{id}, with the common
// answer check (the status as its bare number).
boost::asio::awaitable<base::Result<api::LatestEventResponse>> fetch_latest_core_event(const KivoClient& client);
boost::asio::awaitable<base::Result<api::CoreEventsResponse>> fetch_core_events(const KivoClient& client,
                                                                                std::string_view event_id);

}  // namespace kivo
