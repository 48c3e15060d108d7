/*
 * Decides whether a user's stored usage events are due, then posts or discards them and records
 * the time. The helpers each take a connection for one database step; send_telemetry_events runs
 * them in order and returns at the first error. The last send time is written at the very end, so
 * a run that stops early leaves it as it was and the next run tries again. Ids and records are
 * matched by position, both following the order of the events read.
 */
#include "telemetry_send.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "kivo-db/models/activity_time.h"
#include "kivo-db/models/telemetry_event.h"
#include "kivo/account/user_access.h"
#include "kivo/telemetry/usage_events.h"

namespace kivo::cli {

namespace {

// The result has two layers: an error means the lookup failed, while an empty optional means the
// user has no send recorded, which the caller treats as a first run.
boost::asio::awaitable<base::Result<std::optional<std::int64_t>>> last_send(const db::DbPool& pool,
                                                                            const std::string& user_id) {
  auto conn = co_await db::get_db_connection(pool);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  std::optional<std::string> user = user_id;
  auto task = db::run_on_connection(*conn, [user](db::Connection& c) {
    return db::select_activity_time(c, user, db::kTelemetrySentActivity);
  });
  auto row = co_await std::move(task);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return std::optional<std::int64_t>();
  co_return std::optional<std::int64_t>((*row)->timestamp);
}

boost::asio::awaitable<base::Result<void>> mark_sent(const db::DbPool& pool, const std::string& user_id,
                                                     std::int64_t now) {
  auto conn = co_await db::get_db_connection(pool);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  std::optional<std::string> user = user_id;
  auto task = db::run_on_connection(*conn, [user, now](db::Connection& c) {
    return db::set_activity_time(c, user, db::kTelemetrySentActivity, now);
  });
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<std::vector<db::TelemetryEvent>>> stored_events(const db::DbPool& pool,
                                                                                    const std::string& user_id) {
  auto conn = co_await db::get_db_connection(pool);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto task = db::run_on_connection(*conn, [user_id](db::Connection& c) { return db::list_telemetry_events(c, user_id); });
  co_return co_await std::move(task);
}

// Rows are named by id alone, without a user, so the caller must pass only ids it has read for its
// own user.
boost::asio::awaitable<base::Result<void>> delete_stored_events(const db::DbPool& pool, std::vector<std::int64_t> ids) {
  auto conn = co_await db::get_db_connection(pool);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto task = db::run_on_connection(
      *conn, [ids = std::move(ids)](db::Connection& c) { return db::delete_telemetry_events(c, ids); });
  auto deleted = co_await std::move(task);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return base::Result<void>{};
}

}  // namespace

boost::asio::awaitable<base::Result<void>> send_telemetry_events(const std::string& user_id, const db::DbPool& pool,
                                                                 const KivoClient& client) {
  // Taken once and used both for the period check and as the new send time, so the next period
  // counts from the start of this run.
  const std::int64_t now = db::unix_now();
  auto last = co_await last_send(pool, user_id);
  if (!last) co_return std::unexpected(std::move(last.error()));
  if (!*last) co_return co_await mark_sent(pool, user_id, now);
  // With a last send at 1000, a run at 87399 is 86399 seconds later and stops here; at 87400 the
  // full 86400 have passed and it goes on.
  if (now - **last < kTelemetrySendPeriodSeconds) co_return base::Result<void>{};

  auto events = co_await stored_events(pool, user_id);
  if (!events) co_return std::unexpected(std::move(events.error()));
  // Having nothing to send leaves the last send time alone, so the next run looks for events again
  // instead of waiting another period.
  if (events->empty()) co_return base::Result<void>{};

  // Exactly the rows read here are deleted, each batch's once the service
  // took it: rows another process stores meanwhile stay for the next send,
  // and a failed batch leaves only itself and those after it.
  std::vector<std::int64_t> ids;
  ids.reserve(events->size());
  for (const db::TelemetryEvent& event : *events) ids.push_back(event.id);
  auto setting = co_await get_account_telemetry_setting(client);
  if (!setting) co_return std::unexpected(std::move(setting.error()));
  if (*setting == 1) {
    auto access = co_await get_user_access(client);
    if (!access) co_return std::unexpected(std::move(access.error()));
    std::vector<TelemetryRecord> records;
    records.reserve(events->size());
    // Moves the type and dimensions out of the events, so from here on only `ids` and `records`
    // are to be used.
    for (db::TelemetryEvent& event : *events) {
      records.push_back(TelemetryRecord{std::move(event.event_type),
                                        sent_dimensions(std::move(event.dimensions), access->plan.internal_name)});
    }
    const std::span<const TelemetryRecord> all(records);
    for (std::size_t at = 0; at < all.size(); at += kTelemetryBatchLimit) {
      // The last batch takes what is left: 1200 events with a limit of 500 give batches starting
      // at 0, 500 and 1000, with 500, 500 and 200 records.
      const std::size_t count = std::min(kTelemetryBatchLimit, all.size() - at);
      auto posted = co_await post_telemetry_batch(client, all.subspan(at, count));
      if (!posted) co_return std::unexpected(std::move(posted.error()));
      auto deleted = co_await delete_stored_events(
          pool, std::vector<std::int64_t>(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                          ids.begin() + static_cast<std::ptrdiff_t>(at + count)));
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    }
  } else {
    auto deleted = co_await delete_stored_events(pool, std::move(ids));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  co_return co_await mark_sent(pool, user_id, now);
}

}  // namespace kivo::cli
