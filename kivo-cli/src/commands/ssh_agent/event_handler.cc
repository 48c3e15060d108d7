#include "commands/ssh_agent/event_handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_text.h"
#include "base/log.h"
#include "kivo/session/invalidated.h"

namespace kivo::cli::ssh_agent {

namespace {
constexpr const char* kLog = "kivo_cli::commands::ssh_agent::event_handler";
constexpr std::uint8_t kTolerableErrors = 2;
}  // namespace

boost::asio::awaitable<base::Result<std::optional<std::string>>> AgentEventHandler::get_last_event_id() {
  auto guard = co_await last_event_id_lock_.read();
  co_return last_event_id_;
}

boost::asio::awaitable<base::Result<void>> AgentEventHandler::set_last_event_id(std::string event_id) {
  auto guard = co_await last_event_id_lock_.write();
  last_event_id_ = std::move(event_id);
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> AgentEventHandler::wait_before_next_poll() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(refresh_interval_));
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<void> AgentEventHandler::send(AgentEvent event) {
  auto [ec] = co_await events_->async_send(boost::system::error_code{}, std::move(event),
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) LOG_WARN(kLog, "Error sending event: {}", ec.message());
}

boost::asio::awaitable<base::Result<void>> AgentEventHandler::on_events(api::Events events) {
  co_await send(AgentEvent(std::move(events)));
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<std::optional<base::Error>>> AgentEventHandler::on_error(base::Error error) {
  LOG_WARN(kLog, "Error on listening for events: {}", base::detailed_error_text(error));
  if (error.is<SessionInvalidatedError>()) co_return std::optional<base::Error>(std::move(error));
  std::uint8_t count = 0;
  {
    auto guard = co_await error_count_lock_.lock();
    count = ++error_count_;
  }
  if (count > kTolerableErrors) co_return std::optional<base::Error>(std::move(error));
  co_await wait_before_next_poll();
  co_return std::optional<base::Error>{};
}

boost::asio::awaitable<void> AgentEventHandler::on_fetch_success() {
  {
    auto guard = co_await error_count_lock_.lock();
    error_count_ = 0;
  }
  // Sent before this poll's batch, so that the batch applies to the keys
  // as they are now. What the order covers counts as fresh from here: the
  // load marks again what it cannot list.
  std::optional<ReloadVaultKeys> order;
  {
    std::lock_guard guard(stale_lock_);
    if (every_vault_stale_) {
      order = ReloadVaultKeys{};
    } else if (!stale_shares_.empty()) {
      order = ReloadVaultKeys{std::move(stale_shares_)};
    }
    every_vault_stale_ = false;
    stale_shares_.clear();
  }
  if (order) co_await send(AgentEvent(std::move(*order)));
}

void AgentEventHandler::mark_keys_stale() {
  std::lock_guard guard(stale_lock_);
  every_vault_stale_ = true;
}

void AgentEventHandler::mark_shares_stale(const std::set<std::string>& share_ids) {
  std::lock_guard guard(stale_lock_);
  stale_shares_.insert(share_ids.begin(), share_ids.end());
}

}  // namespace kivo::cli::ssh_agent
