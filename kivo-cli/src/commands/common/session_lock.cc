/*
 * Keeps the stored idle timeout in step with the service's lock state, and gives readers a state
 * even when the check fails. The check works through the SessionLockClient interface: it asks the
 * service, works out which timeout should be stored and saves only on a difference. The refresh
 * wraps that check and falls back on the stored timeout. KivoSessionLockClient fills the interface
 * from the core client, the shared session store and a prompt callable.
 */
#include "commands/common/session_lock.h"

#include "auth/cli_credential_provider.h"
#include "base/blocking.h"
#include "base/error_text.h"
#include "base/log.h"
#include "kivo/client.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli::commands::session";

}  // namespace

boost::asio::awaitable<base::Result<void>> persist_session_lock_after_seconds(SessionLockClient& client, std::optional<std::uint32_t> seconds) {
  auto saving = client.save_session_lock_after_seconds(seconds);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(std::move(saved.error()).context("Error persisting session"));
  co_return saved;
}

boost::asio::awaitable<base::Result<SessionLockStatus>> check_and_store_session_lock(SessionLockClient& client) {
  using Kind = SessionLockStatus::Kind;
  // Accounts of another type are answered with NoLock before any request, and a timeout already
  // stored for them is left alone.
  if (client.account_type() != auth::AccountType::User) co_return SessionLockStatus{Kind::NoLock, std::nullopt};

  auto checking = check_session_lock(client.core());
  auto status = co_await std::move(checking);
  if (!status) co_return std::unexpected(std::move(status.error()));

  std::optional<std::uint32_t> stored = co_await client.get_session_lock_after_seconds();
  std::optional<std::uint32_t> wanted = stored;
  // With 300 stored, NoLock clears it, Unlocked with 600 replaces it by 600, and Unlocked without
  // a number or any other kind keeps 300.
  if (status->kind == Kind::NoLock) wanted.reset();
  if (status->kind == Kind::Unlocked && status->unlocked_secs) wanted = status->unlocked_secs;
  // Comparing first means that a check which finds nothing new does not write the session again.
  if (wanted != stored) {
    auto saved = co_await persist_session_lock_after_seconds(client, wanted);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }
  co_return status;
}

boost::asio::awaitable<SessionLockState> refresh_session_lock_state(SessionLockClient& client) {
  auto status = co_await check_and_store_session_lock(client);
  bool has_lock = false;
  if (!status) {
    LOG_DEBUG(kLog, "Could not check session lock with the server: {}", base::format_with_causes(status.error()));
    // The error may come from the save as well as from the request, so this branch does not prove
    // that the service was silent.
    has_lock = (co_await client.get_session_lock_after_seconds()).has_value();
  } else {
    has_lock = status->kind != SessionLockStatus::Kind::NoLock;
  }
  // Read again after the check, which may just have changed it. has_lock can be true while the
  // timeout is empty, when the service reports a lock but no timeout was ever stored.
  co_return SessionLockState{co_await client.get_session_lock_after_seconds(), has_lock};
}

auth::SessionStoreState clone_session_state(const auth::SessionStoreState& state) { return state; }

KivoSessionLockClient::KivoSessionLockClient(std::shared_ptr<KivoClient> client,
                                             std::shared_ptr<auth::SharedSessionStore> store, Prompt prompt)
    : client_(std::move(client)), store_(std::move(store)), prompt_(std::move(prompt)) {
  // Replacing an empty callable here lets prompt_password call it unchecked. The cli:: prefix is
  // needed: the bare name would find the member function.
  if (!prompt_) prompt_ = [](std::string_view text) { return cli::prompt_password(text); };
}

auth::AccountType KivoSessionLockClient::account_type() const { return client_->account_type; }

const KivoClient& KivoSessionLockClient::core() const { return *client_; }

boost::asio::awaitable<std::optional<std::uint32_t>> KivoSessionLockClient::get_session_lock_after_seconds() {
  co_return auth::session_lock_delay(store_->copy());
}

boost::asio::awaitable<base::Result<void>> KivoSessionLockClient::save_session_lock_after_seconds(
    std::optional<std::uint32_t> seconds) {
  // The delay lives in the parts every copy shares: setting it through a
  // copy changes the store, and the copy saved now carries it. The setter
  // also schedules the store's own background save.
  auth::SessionStoreState state = clone_session_state(store_->copy());
  auth::set_session_lock_delay(state, seconds);
  co_return co_await auth::save_session_store(state);
}

boost::asio::awaitable<base::Result<base::SecretString>> KivoSessionLockClient::prompt_password(std::string prompt) {
  // The job owns its copy of the callable and the text, so it does not reach back into this object
  // from the blocking pool.
  auto task = base::run_blocking([p = prompt_, text = std::move(prompt)] { return p(text); });
  co_return co_await std::move(task);
}

boost::asio::awaitable<SessionLockState> refresh_session_lock_state(std::shared_ptr<KivoClient> client,
                                                                    std::shared_ptr<auth::SharedSessionStore> store) {
  KivoSessionLockClient lock_client(std::move(client), std::move(store));
  // Awaited here rather than handed back, because the inner coroutine refers to lock_client, which
  // lives in this frame.
  co_return co_await refresh_session_lock_state(lock_client);
}

}  // namespace kivo::cli
