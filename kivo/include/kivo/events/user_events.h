// The user event stream: polling the service's per-user event feed.
//
// A long-running process learns of changes other devices make (items,
// shares, folders, invites) by polling GET /kivo/v1/user/sync_event/{id}
// from a cursor. The handler decides where the cursor lives, how long to
// pause between polls and what a failure means; the listener only drives
// the loop and logs nothing itself. The new cursor is stored before its
// batch is handed over, so a batch whose handling fails is not fetched again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "kivo/api/event.h"
#include "kivo/client_fwd.h"

namespace kivo {

class UserEventsHandler {
 public:
  virtual ~UserEventsHandler() = default;
  virtual boost::asio::awaitable<base::Result<std::optional<std::string>>> get_last_event_id() = 0;
  virtual boost::asio::awaitable<base::Result<void>> set_last_event_id(std::string event_id) = 0;
  // Completes when the next poll may start.
  virtual boost::asio::awaitable<void> wait_before_next_poll() = 0;
  virtual boost::asio::awaitable<base::Result<void>> on_events(api::Events events) = 0;
  // None: keep listening (any pause is the handler's own); an error: stop with it.
  virtual boost::asio::awaitable<base::Result<std::optional<base::Error>>> on_error(base::Error error) = 0;
  virtual boost::asio::awaitable<void> on_fetch_success() = 0;
};

// GET /kivo/v1/user/sync_event: the id of the newest event.
boost::asio::awaitable<base::Result<std::string>> fetch_last_user_event_id(const KivoClient& client);

// GET /kivo/v1/user/sync_event/{last_event_id}: everything after it.
boost::asio::awaitable<base::Result<api::Events>> fetch_user_events(const KivoClient& client,
                                                                    const std::string& last_event_id);

// The record as read, handed on unchanged.
api::Events events_from_response(api::Events events);

// Runs until it stops, and stops only with an error: a failure to start
// (reading, fetching or storing the first cursor), `on_error` giving an
// error or failing, or a failure to store a cursor or hand a batch over,
// these last under "Error while listening for events".
boost::asio::awaitable<base::Error> listen_user_events(std::shared_ptr<KivoClient> client,
                                                       std::shared_ptr<UserEventsHandler> handler);

// Whether one error of the chain says the service invalidated the session.
bool is_session_invalidated_error(const base::Error& error);

// "SSH agent stopped: {}" with the error and its causes joined by ": ". It
// is still a session-invalidated error when the given one is, so that the
// program's exit for an invalidated session applies to it.
base::Error ssh_agent_stopped_error(const base::Error& error);

// The listener task: restarts the listener after `restart_delay_seconds`
// (logging "Event listener error: {}") until the session is invalidated by
// the service or gone, and then ends with `ssh_agent_stopped_error`.
boost::asio::awaitable<base::Error> run_user_event_listener(std::shared_ptr<KivoClient> client,
                                                            std::shared_ptr<UserEventsHandler> handler,
                                                            std::uint64_t restart_delay_seconds);

}  // namespace kivo
