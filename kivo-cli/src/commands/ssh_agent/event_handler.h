// The built-in agent's side of the user event stream: it keeps the stream's
// position in memory, paces the polls by the refresh interval, hands each
// batch to the agent's event loop over a channel of 10 (waiting while it is
// full) and tolerates two listener errors in a row; the third in a row, or
// any error of an invalidated session, ends the listening run.
//
// A batch that the event loop could not apply is not delivered again: the
// loop marks the vault keys stale instead, and the next poll that succeeds
// sends it the order to load them again. A share whose items a load could
// not list is marked stale alone, and each next poll orders it listed again
// until it lists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/sync.h"
#include "kivo/events/user_events.h"

namespace kivo::cli::ssh_agent {

inline constexpr std::size_t kAgentEventChannelSize = 10;

// The order to load the keys of the agent's vaults again.
struct ReloadVaultKeys {
  // Only these shares' keys; nothing: every vault's, as at start.
  std::optional<std::set<std::string>> shares;
};
// One message to the agent's event loop.
using AgentEvent = std::variant<api::Events, ReloadVaultKeys>;
using AgentEventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, AgentEvent)>;

class AgentEventHandler final : public UserEventsHandler {
 public:
  AgentEventHandler(std::shared_ptr<AgentEventChannel> events, std::uint64_t refresh_interval_seconds)
      : events_(std::move(events)), refresh_interval_(refresh_interval_seconds) {}

  boost::asio::awaitable<base::Result<std::optional<std::string>>> get_last_event_id() override;
  boost::asio::awaitable<base::Result<void>> set_last_event_id(std::string event_id) override;
  boost::asio::awaitable<void> wait_before_next_poll() override;
  boost::asio::awaitable<base::Result<void>> on_events(api::Events events) override;
  boost::asio::awaitable<base::Result<std::optional<base::Error>>> on_error(base::Error error) override;
  // Also sends the reload order when the keys were marked stale.
  boost::asio::awaitable<void> on_fetch_success() override;

  // The served vault keys may be out of date: the next successful poll
  // orders them loaded again.
  void mark_keys_stale();
  // The keys of these shares are not known to be up to date: the next
  // successful poll orders them loaded again (with every vault's when those
  // are stale too).
  void mark_shares_stale(const std::set<std::string>& share_ids);

 private:
  boost::asio::awaitable<void> send(AgentEvent event);

  std::shared_ptr<AgentEventChannel> events_;
  base::AsyncRwLock last_event_id_lock_;
  std::optional<std::string> last_event_id_;
  std::uint64_t refresh_interval_;
  base::AsyncMutex error_count_lock_;
  std::uint8_t error_count_ = 0;
  std::mutex stale_lock_;
  bool every_vault_stale_ = false;
  std::set<std::string> stale_shares_;
};

}  // namespace kivo::cli::ssh_agent
