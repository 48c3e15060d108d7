#include "kivo/events/user_events.h"

#include <chrono>

#include "base/error_text.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/auth/web_login.h"
#include "kivo/client_access.h"
#include "kivo/session/invalidated.h"
#include "tavik/client/request.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::events";
constexpr const char* kWhileListening = "Error while listening for events";

}  // namespace

boost::asio::awaitable<base::Result<std::string>> fetch_last_user_event_id(const KivoClient& client) {
  auto sent = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/kivo/v1/user/sync_event"));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error retrieving last user event id"));
  auto latest = check_api_response<api::GetLastEventIdResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!latest) co_return std::unexpected(std::move(latest.error()));
  co_return std::move(latest->event_id);
}

boost::asio::awaitable<base::Result<api::Events>> fetch_user_events(const KivoClient& client,
                                                                    const std::string& last_event_id) {
  auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/user/sync_event/{}", {last_event_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error fetching events"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching events"));
  auto answer = check_api_response<api::GetEventsResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->events);
}

api::Events events_from_response(api::Events events) { return events; }

boost::asio::awaitable<base::Error> listen_user_events(std::shared_ptr<KivoClient> client,
                                                       std::shared_ptr<UserEventsHandler> handler) {
  auto stored = co_await handler->get_last_event_id();
  if (!stored) co_return std::move(stored.error()).context("Error getting last user event id");
  std::string cursor;
  if (*stored) {
    cursor = std::move(**stored);
  } else {
    auto latest = co_await fetch_last_user_event_id(*client);
    if (!latest) co_return std::move(latest.error()).context("Error fetching last user event id");
    auto kept = co_await handler->set_last_event_id(*latest);
    if (!kept) co_return std::move(kept.error()).context("Error storing last user event id");
    cursor = std::move(*latest);
  }
  for (;;) {
    auto fetched = co_await fetch_user_events(*client, cursor);
    if (!fetched) {
      auto verdict = co_await handler->on_error(std::move(fetched.error()));
      if (!verdict) {
        co_return std::move(verdict.error()).context("Error on UserEventsHandler.on_error").context(kWhileListening);
      }
      if (*verdict) co_return std::move(**verdict).context(kWhileListening);
      continue;
    }
    co_await handler->on_fetch_success();
    if (fetched->last_event_id != cursor) {
      api::Events events = events_from_response(std::move(*fetched));
      std::string next = events.last_event_id;
      auto kept = co_await handler->set_last_event_id(next);
      if (!kept) co_return std::move(kept.error()).context("Error setting last user event id").context(kWhileListening);
      auto handled = co_await handler->on_events(events);
      if (!handled) co_return std::move(handled.error()).context("Error on events handler").context(kWhileListening);
      cursor = std::move(next);
    }
    co_await handler->wait_before_next_poll();
  }
}

bool is_session_invalidated_error(const base::Error& error) { return error.is<SessionInvalidatedError>(); }

base::Error ssh_agent_stopped_error(const base::Error& error) {
  std::string message = "SSH agent stopped: " + base::format_with_causes(error);
  if (is_session_invalidated_error(error)) return base::Error::of(SessionInvalidatedError{}, std::move(message));
  return base::Error(std::move(message));
}

boost::asio::awaitable<base::Error> run_user_event_listener(std::shared_ptr<KivoClient> client,
                                                            std::shared_ptr<UserEventsHandler> handler,
                                                            std::uint64_t restart_delay_seconds) {
  for (;;) {
    base::Error stopped = co_await listen_user_events(client, handler);
    if (is_session_invalidated_error(stopped)) co_return ssh_agent_stopped_error(stopped);
    auto session = co_await current_session(*client);
    if (!session) co_return ssh_agent_stopped_error(stopped);
    LOG_ERROR(kLog, "Event listener error: {}", base::format_with_causes(stopped));
    co_await auth::runtime_sleep(std::chrono::seconds(restart_delay_seconds));
  }
}

}  // namespace kivo
