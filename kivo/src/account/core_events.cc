#include "kivo/account/core_events.h"

#include <ctime>
#include <memory>
#include <string>

#include "base/error_text.h"
#include "base/log.h"
#include "kivo-fs/file_system.h"
#include "kivo/account/user_keys.h"
#include "kivo/api/answer.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"
#include "kivo/host/client_features.h"
#include "kivo/host/storage.h"
#include "tavik/client/request.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::core_events";

bool has_key_changes(const api::CoreEventsResponse& page) { return page.user && !page.user->keys.empty(); }

// Drops the keys this machine keeps; they are read again when next needed.
boost::asio::awaitable<void> invalidate_user_keys(const KivoClient& client) {
  LOG_DEBUG(kLog, "User keys changed during bootstrap, invalidating key cache");
  std::shared_ptr<fs::FileSystem> files = co_await client_features(client)->file_system();
  // A missing file is the usual case after a fresh login; nothing to report.
  (void)co_await files->remove(std::string(kUserKeysFile));
  Cache cache = *client_cache(client);
  co_await cache.invalidate<UserKeysEntry>();
}

}  // namespace

boost::asio::awaitable<base::Result<api::LatestEventResponse>> fetch_latest_core_event(const KivoClient& client) {
  auto sent = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/core/v4/events/latest"));
  co_return check_api_response<api::LatestEventResponse>(std::move(sent), StatusForm::Number);
}

boost::asio::awaitable<base::Result<api::CoreEventsResponse>> fetch_core_events(const KivoClient& client,
                                                                                std::string_view event_id) {
  auto req = tavik::new_request(tavik::Method::Get, "/core/v4/events/{}", {event_id});
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto sent = co_await send_api_request(client, std::move(*req));
  co_return check_api_response<api::CoreEventsResponse>(std::move(sent), StatusForm::Number);
}

boost::asio::awaitable<base::Result<void>> run_core_event_sync(const KivoClient& client, std::int64_t now) {
  auto storage = co_await client_features(client)->data_storage();
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  std::shared_ptr<CoreEventStorage> cursors = co_await (*storage)->get_core_event_storage();
  auto stored = co_await cursors->get_cursor();
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  if (!*stored) {
    LOG_DEBUG(kLog, "No core event cursor stored, fetching latest event ID");
    auto latest = co_await fetch_latest_core_event(client);
    if (!latest) co_return std::unexpected(std::move(latest.error()));
    LOG_DEBUG(kLog, "Seeding core event cursor with event_id={}", latest->event_id);
    co_return co_await cursors->set_cursor(std::move(latest->event_id));
  }

  const std::int64_t age = now - (*stored)->updated_at;
  if (age < kCoreEventRefreshAge) {
    LOG_DEBUG(kLog, "Core event cursor is {}s old, skipping sync", age);
    co_return base::Result<void>{};
  }
  LOG_DEBUG(kLog, "Fetching core events since event_id={}", (*stored)->event_id);
  std::string current = std::move((*stored)->event_id);
  bool keys_changed = false;
  for (int page = 1; page <= kCoreEventPageLimit; ++page) {
    auto events = co_await fetch_core_events(client, current);
    if (!events) co_return std::unexpected(std::move(events.error()));
    if (has_key_changes(*events)) {
      LOG_DEBUG(kLog, "Core event contains key changes, will refresh user keys");
      keys_changed = true;
    }
    std::string previous = std::exchange(current, std::move(events->event_id));
    if (events->more == 0 || current == previous) break;
    if (page == kCoreEventPageLimit) {
      LOG_DEBUG(kLog, "Reached max pages ({}), stopping sync", kCoreEventPageLimit);
      break;
    }
    LOG_DEBUG(kLog, "More core events pending, fetching next page from event_id={}", current);
  }

  if (keys_changed) co_await invalidate_user_keys(client);
  LOG_DEBUG(kLog, "Writing core event cursor {}", current);
  co_return co_await cursors->set_cursor(std::move(current));
}

boost::asio::awaitable<void> sync_core_events_at(const KivoClient& client, std::int64_t now) {
  if (client_account_type(client) == AccountType::PersonalAccessToken ||
      client_account_type(client) == AccountType::AgentSession) {
    co_return;
  }
  auto done = co_await run_core_event_sync(client, now);
  if (!done) {
    LOG_WARN(kLog, "Failed to sync core events during bootstrap: {}", base::format_with_causes(done.error()));
  }
}

boost::asio::awaitable<void> sync_core_events(const KivoClient& client) {
  co_await sync_core_events_at(client, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace kivo
