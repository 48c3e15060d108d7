// The built-in agent's side of the user event stream: it keeps the stream's
// position in memory, paces the polls by the refresh interval, hands each
// batch to the agent's event loop over a channel of 10 (waiting while it is
// full) and tolerates two listener errors in a row; the third in a row, or
// any error of an invalidated session, ends the listening run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/sync.h"
#include "kivo/events/user_events.h"

namespace kivo::cli::ssh_agent {

inline constexpr std::size_t kAgentEventChannelSize = 10;
using AgentEventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, api::Events)>;

class AgentEventHandler final : public UserEventsHandler {
 public:
  AgentEventHandler(std::shared_ptr<AgentEventChannel> events, std::uint64_t refresh_interval_seconds)
      : events_(std::move(events)), refresh_interval_(refresh_interval_seconds) {}

  boost::asio::awaitable<base::Result<std::optional<std::string>>> get_last_event_id() override;
  boost::asio::awaitable<base::Result<void>> set_last_event_id(std::string event_id) override;
  boost::asio::awaitable<void> wait_before_next_poll() override;
  boost::asio::awaitable<base::Result<void>> on_events(api::Events events) override;
  boost::asio::awaitable<base::Result<std::optional<base::Error>>> on_error(base::Error error) override;
  boost::asio::awaitable<void> on_fetch_success() override;

 private:
  std::shared_ptr<AgentEventChannel> events_;
  base::AsyncRwLock last_event_id_lock_;
  std::optional<std::string> last_event_id_;
  std::uint64_t refresh_interval_;
  base::AsyncMutex error_count_lock_;
  std::uint8_t error_count_ = 0;
};

}  // namespace kivo::cli::ssh_agent
