/*
 * Ends the stored session on the service and then removes what it left on this machine.
 * `run_logout` holds the one order of steps and reaches everything through `LogoutClient`, so the
 * same flow serves a logout with the full client features and one without a database.
 * `run_logout_command` feeds it from the command context. `run_logout_without_database` reads the
 * stored session first, and either builds the smaller client for `run_logout` or hands over to
 * `end_logout_without_session`, which makes no remote call. In both flows the key provider travels
 * into the removal, because the key is removed there and not by a step of its own.
 */
#include "commands/session/logout.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "client.h"
#include "features/local_data.h"
#include "features/session_dir.h"
#include "kivo/auth/logout.h"
#include "kivo/telemetry/usage_events.h"

namespace kivo::cli {

namespace {

// Logout as a session command: the session's core client, store, features
// and API client.
class SessionLogoutClient final : public LogoutClient {
 public:
  explicit SessionLogoutClient(const SessionCommandContext& context) : context_(context) {}
  boost::asio::awaitable<void> emit_logout_event() override {
    const CommandExecutedEvent event("logout");
    co_await emit_telemetry_event(*context_.client, event);
  }
  boost::asio::awaitable<base::Result<void>> logout_remote_session() override {
    co_return co_await kivo::logout_remote_session(*context_.api_client);
  }
  boost::asio::awaitable<void> persist_session_store() override { co_await save_session_at_exit(context_.store); }
  boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> key_provider() override {
    co_return co_await context_.client->get_features_component();
  }
  std::string session_dir() const override { return context_.features->components().file_system->root(); }
  std::optional<std::string> session_uid() const override { return run_session_uid(*context_.features); }

 private:
  // A reference, not a copy: the context must outlive this object and each coroutine started from
  // it. `run_logout_command` keeps both in its own frame until the logout ended.
  const SessionCommandContext& context_;
};

// Logout with the API client and the session store alone: no database.
class StoreLogoutClient final : public LogoutClient {
 public:
  // Takes over the provider, directory and uid, but only refers to `client`, which has to stay
  // alive until the logout ended. The uid is the one read before the remote logout, so the removal
  // can still compare it after the store dropped the session.
  StoreLogoutClient(const SessionApiClient& client, std::shared_ptr<LocalKeyProvider> provider, std::string session_dir,
                    std::optional<std::string> uid)
      : client_(client), provider_(std::move(provider)), session_dir_(std::move(session_dir)), uid_(std::move(uid)) {}
  boost::asio::awaitable<void> emit_logout_event() override { co_return; }
  boost::asio::awaitable<base::Result<void>> logout_remote_session() override {
    co_return co_await kivo::logout_remote_session(client_.client());
  }
  boost::asio::awaitable<void> persist_session_store() override { co_await save_session_at_exit(client_.store()); }
  boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> key_provider() override {
    // Hands out a copy of the shared pointer, so the member stays set and a second call would get
    // the same provider.
    co_return provider_;
  }
  std::string session_dir() const override { return session_dir_; }
  std::optional<std::string> session_uid() const override { return uid_; }

 private:
  const SessionApiClient& client_;
  std::shared_ptr<LocalKeyProvider> provider_;
  std::string session_dir_;
  std::optional<std::string> uid_;
};

}  // namespace

boost::asio::awaitable<base::Result<void>> run_logout(LogoutClient& client) {
  co_await client.emit_logout_event();
  if (auto remote = co_await client.logout_remote_session(); !remote) {
    base::write_stderr(base::format_shown("Error logging out: {}\n", remote.error().message()));
    base::write_stderr(
        "There has been an error during the logout process. If it persists, you may run 'kivo-cli "
        "logout --force'\n");
    base::request_exit(1);
  }
  // Comes after the remote logout, which drops the session from the store, so that the saved state
  // no longer holds it, and before the removal, which looks at the session file again.
  co_await client.persist_session_store();
  auto provider = co_await client.key_provider();
  // From here on a failure is returned to the caller, while the session on the service is already
  // ended. The provider is copied into the removal below, since the read-only branch needs it once
  // more.
  if (!provider) co_return std::unexpected(std::move(provider.error()).context("Error getting key provider"));
  // The key goes with the key files, once everything before them went: a
  // logout cut short, or one that cannot remove the database, never leaves
  // a database whose key is gone. A login beside this logout that stored
  // its own session since the remote logout, or one under way, is left
  // whole: the session this logout found is ended all the same.
  auto removal = remove_ended_session(client.session_dir(), *provider, client.session_uid(), key_removal_of(*provider));
  auto removed = co_await std::move(removal);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // The only outcome told apart. Every other one, such as files kept for another login, goes
  // straight to the success message.
  if (*removed == LeftSessionRemoval::ReadOnly) {
    // Nothing can be removed there: the removal names each name that stays.
    auto reporting = remove_base_dir(key_removal_of(std::move(*provider)));
    // An error from this second removal becomes the outcome of the command, in place of the
    // success message.
    if (auto reported = co_await std::move(reporting); !reported) co_return reported;
  }
  co_return base::write_stdout("Successfully logged out\n");
}

boost::asio::awaitable<base::Result<void>> end_logout_without_session(DispatchClient& client,
                                                                      std::shared_ptr<LocalKeyProvider> provider,
                                                                      std::string_view notice) {
  // The check runs inside the removal and not before it, so it sees a login that stored its
  // session in the meantime. It holds `client` by reference, which stays valid because the removal
  // is awaited before this coroutine returns.
  auto removal = remove_left_session([&client] { return stored_session_still_half(client, true); },
                                     key_removal_of(std::move(provider)));
  auto removed = co_await std::move(removal);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // Printed after a wait, so the text behind the `notice` view must live until this coroutine
  // ended. A failed removal returns above and prints no notice.
  base::write_stderr(notice);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> run_logout_without_database(DispatchClient& client,
                                                                       std::shared_ptr<LocalKeyProvider> provider,
                                                                       std::string_view without_session_notice) {
  auto stored = co_await client.stored_session();
  // A store that cannot be read is an error and does not count as "no session": nothing is removed
  // on that path.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored || !(*stored)->whole()) {
    auto ending = end_logout_without_session(client, std::move(provider), without_session_notice);
    co_return co_await std::move(ending);
  }
  // Done only once a whole session is known, so the path without one works with every
  // `DispatchClient`. The pointer form of the cast gives null for another type, where the
  // reference form would throw.
  const auto* api = dynamic_cast<const SessionApiClient*>(&client);
  if (api == nullptr) co_return base::fail("Failed to downcast DispatchClient to SessionApiClient");
  auto path = session_dir_path();
  if (!path) co_return std::unexpected(std::move(path.error()).context("Error getting base dir"));
  // `logout` refers to the same object as `client`, and `run_logout` refers to `logout`. The
  // `co_await` below keeps this frame, and with it `logout`, alive until the flow ended.
  StoreLogoutClient logout(*api, std::move(provider), std::move(path->absolute), (*stored)->uid);
  co_return co_await run_logout(logout);
}

boost::asio::awaitable<base::Result<void>> run_logout_command(SessionCommandContext context, LogoutCommand) {
  // `context` is taken by value and so lives in this coroutine's frame, longer than the `client`
  // that refers to it.
  SessionLogoutClient client(context);
  co_return co_await run_logout(client);
}

}  // namespace kivo::cli
