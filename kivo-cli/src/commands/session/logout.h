// The `logout` command.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/records/session.h"
#include "client.h"
#include "commands/common/session_context.h"
#include "kivo/host/local_key_provider.h"

namespace kivo::cli {

// What the `logout` command needs of the logged-in client.
class LogoutClient {
 public:
  virtual ~LogoutClient() = default;
  // The "logout" telemetry event; never fails the command.
  virtual boost::asio::awaitable<void> emit_logout_event() = 0;
  // Ends the session on the service and drops it from the session store.
  virtual boost::asio::awaitable<base::Result<void>> logout_remote_session() = 0;
  // Saves the session store now; failures are only logged.
  virtual boost::asio::awaitable<void> persist_session_store() = 0;
  // The key provider that the client features hold.
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> key_provider() = 0;
  // The session directory, and the id on the service of the session this
  // logout ends (the one the session gate found): what the removal looks
  // for again.
  virtual std::string session_dir() const = 0;
  virtual std::optional<std::string> session_uid() const = 0;
};

// `logout` without --force: the remote logout, then the local key and the
// session directory, removed as a session ended at the service is
// (`remove_ended_session`): only while no login holds the logins' lock and
// the session file still holds the session this logout ended, or none. A
// login that stored its own session meanwhile, or one under way, keeps
// everything; the logout says it logged out all the same, its session being
// ended (what it wrote holds no session, and goes with the next removal).
// On a read-only file system, where nothing can be removed, it fails as the
// removal does, naming each name that stays. A failed remote logout prints
// the hint to use --force and ends the process with status 1, removing
// nothing.
boost::asio::awaitable<base::Result<void>> run_logout(LogoutClient& client);

// `logout` that found no whole session stored: none, one without its login
// (a logout cut short after it ended the session on the service), or one
// half made (without the scope, or without the file its kind needs). What is
// left in the session directory goes as what no login is making
// (`remove_left_session`, which reads the stored session again through
// `client` and removes only while it is still not whole), `provider`'s key
// with the key files, then `notice` is printed; a login under way, or a
// whole session there by then, leaves everything in place, with the notice
// all the same. A failure of the removal is its "Error deleting base dir".
boost::asio::awaitable<base::Result<void>> end_logout_without_session(DispatchClient& client,
                                                                      std::shared_ptr<LocalKeyProvider> provider,
                                                                      std::string_view notice);

// `logout` of a stored session whose database is gone (the start-up made
// none): the remote logout and the removal as `run_logout` does them, with
// no telemetry event (it would be kept in that database). Without a whole
// session stored it ends as `end_logout_without_session`.
boost::asio::awaitable<base::Result<void>> run_logout_without_database(DispatchClient& client,
                                                                       std::shared_ptr<LocalKeyProvider> provider,
                                                                       std::string_view without_session_notice);

// `logout` as the routing table runs it, after the session gate passed.
boost::asio::awaitable<base::Result<void>> run_logout_command(SessionCommandContext context, LogoutCommand command);

}  // namespace kivo::cli
