/*
 * Creates, uses and removes the lock code of the account session. `run_session` builds the client
 * and `run_session_command` picks one of four flows. Each flow first calls
 * `check_and_store_session_lock` and lets the lock's present state decide whether to go on, refuse
 * or report that there is nothing to do. Only then does it ask for a code, where it needs one, and
 * send the request. The flows that create or remove the lock change the stored idle timeout last,
 * after their request succeeded.
 */
#include "commands/session/session.h"

#include <fmt/format.h>
#include <unistd.h>

#include "auth/cli_credential_provider.h"
#include "base/blocking.h"
#include "base/error_text.h"
#include "base/log.h"
#include "base/output.h"
#include "base/process.h"
#include "base/try_void.h"
#include "kivo/account/session_lock.h"
#include "kivo/client.h"

namespace kivo::cli {

namespace {

constexpr const char* kUnlockLog = "kivo_cli::commands::session::unlock";
constexpr std::uint32_t kMinLockSeconds = 30;
constexpr std::uint32_t kMaxLockSeconds = 900;

// The code stays in a `SecretString` from the prompt to the caller. Every flow that needs a code
// goes through here, so a failed prompt reads the same in all of them.
boost::asio::awaitable<base::Result<base::SecretString>> ask_lock_code(SessionLockClient& client, std::string prompt) {
  auto asking = client.prompt_password(std::move(prompt));
  auto code = co_await std::move(asking);
  if (!code) co_return std::unexpected(std::move(code.error()).context("Error reading lock code"));
  co_return code;
}

// The order is refusals by account type, lock state, two prompts, range check, request, stored
// copy. The first two refusals cost no request, and every check stands before
// `create_session_lock`, so a refused command has made no lock.
boost::asio::awaitable<base::Result<void>> create_lock(SessionLockClient& client, std::uint32_t idle_timeout) {
  if (client.account_type() == auth::AccountType::PersonalAccessToken) {
    co_return base::fail("Session lock is not available for PAT sessions");
  }
  if (client.account_type() == auth::AccountType::AgentSession) {
    co_return base::fail("Session lock is not available for agent sessions");
  }
  auto status = co_await check_and_store_session_lock(client);
  if (!status) co_return std::unexpected(std::move(status.error()));
  // Locked and Unlocked both count as having a lock. Changing the code or the timeout therefore
  // takes a `remove_lock` first.
  if (status->kind != SessionLockStatus::Kind::NoLock) co_return base::fail("Session already has a lock");
  auto first = co_await ask_lock_code(client, "Enter lock code: ");
  if (!first) co_return std::unexpected(std::move(first.error()));
  auto second = co_await ask_lock_code(client, "Re-enter lock code: ");
  if (!second) co_return std::unexpected(std::move(second.error()));
  if (!(*first == *second)) co_return base::fail("Lock codes do not match");
  // An `idle_timeout` of 20 ends here with "Lock time must be at least 30 seconds", before
  // anything is sent.
  auto seconds = validate_lock_time(idle_timeout);
  if (!seconds) co_return std::unexpected(std::move(seconds.error()));
  auto sent = co_await create_session_lock(client.core(), *first, *seconds);
  if (!sent) co_return sent;
  // Stored only after the request succeeded, so a refused one leaves the earlier copy alone. A
  // failure here is returned although the lock was already created.
  auto saved = co_await persist_session_lock_after_seconds(client, *seconds);
  if (!saved) co_return saved;
  co_return base::write_stdout("Session locked successfully\n");
}

// Needs no code, as locking only takes access away. A session that is locked already is a success,
// so repeating the command does no harm; one without a lock is an error, because there would be no
// code to unlock it with.
boost::asio::awaitable<base::Result<void>> lock_now(SessionLockClient& client) {
  if (client.account_type() == auth::AccountType::AgentSession) {
    co_return base::fail("Session lock is not available for agent sessions");
  }
  auto status = co_await check_and_store_session_lock(client);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->kind == SessionLockStatus::Kind::Locked) {
    co_return base::write_stdout("Session is already locked\n");
  }
  if (status->kind == SessionLockStatus::Kind::NoLock) {
    co_return base::fail("Session has no lock. Create one first with `kivo-cli session create-lock`");
  }
  auto sent = co_await force_lock_session(client.core());
  if (!sent) co_return sent;
  co_return base::write_stdout("Session locked successfully\n");
}

// The mirror of `lock_now`: a session that is not locked ends well without a prompt, and one
// without a lock fails.
boost::asio::awaitable<base::Result<void>> unlock(SessionLockClient& client) {
  auto status = co_await check_and_store_session_lock(client);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->kind == SessionLockStatus::Kind::NoLock) co_return base::fail("Session has no lock");
  if (status->kind == SessionLockStatus::Kind::Unlocked) {
    co_return base::write_stdout("Session is not locked\n");
  }
  auto code = co_await ask_lock_code(client, "Enter lock code: ");
  if (!code) co_return std::unexpected(std::move(code.error()));
  auto sent = co_await unlock_session(client.core(), *code);
  if (!sent) co_return sent;
  KIVO_CO_TRY_VOID(base::write_stdout("Session unlocked successfully\n"));
  // Reads the state once more, since the one stored at the start still said Locked. The session is
  // unlocked by now, so a failure here is only logged at debug level and the command still
  // succeeds.
  if (auto refreshed = co_await check_and_store_session_lock(client); !refreshed) {
    LOG_DEBUG(kUnlockLog, "Could not refresh session lock state: {}", base::format_with_causes(refreshed.error()));
  }
  co_return base::Result<void>{};
}

// Works on a locked and on an unlocked session alike, and asks for the code in both cases.
boost::asio::awaitable<base::Result<void>> remove_lock(SessionLockClient& client) {
  auto status = co_await check_and_store_session_lock(client);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (status->kind == SessionLockStatus::Kind::NoLock) co_return base::fail("Session has no lock");
  auto code = co_await ask_lock_code(client, "Enter lock code: ");
  if (!code) co_return std::unexpected(std::move(code.error()));
  auto sent = co_await remove_session_lock(client.core(), *code);
  if (!sent) co_return sent;
  // An empty optional takes the place of the timeout that `create_lock` stored, so the session's
  // copy no longer names one.
  auto saved = co_await persist_session_lock_after_seconds(client, std::nullopt);
  if (!saved) co_return saved;
  co_return base::write_stdout("Session lock removed successfully\n");
}

}  // namespace

// Both ends are allowed: 30 and 900 pass, 29 and 901 fail. The value comes back unchanged and is
// never clamped.
base::Result<std::uint32_t> validate_lock_time(std::uint32_t seconds) {
  if (seconds < kMinLockSeconds)
    return base::fail(fmt::format("Lock time must be at least {} seconds", kMinLockSeconds));
  if (seconds > kMaxLockSeconds)
    return base::fail(fmt::format("Lock time must be at most {} seconds", kMaxLockSeconds));
  return seconds;
}

boost::asio::awaitable<base::Result<void>> run_session_command(SessionLockClient& client, SessionCommand command) {
  if (const auto* create = std::get_if<SessionCommand::CreateLock>(&command.value)) {
    co_return co_await create_lock(client, create->idle_timeout);
  }
  if (std::holds_alternative<SessionCommand::Lock>(command.value)) co_return co_await lock_now(client);
  if (std::holds_alternative<SessionCommand::Unlock>(command.value)) co_return co_await unlock(client);
  // Reached by whatever the tests above did not take, today the command that removes the lock. A
  // new alternative of `SessionCommand` needs a test of its own above, or it would run
  // `remove_lock`.
  co_return co_await remove_lock(client);
}

boost::asio::awaitable<base::Result<void>> run_session(SessionCommandContext context, SessionCommand command) {
  // Owns the client and the store moved out of `context`. The flows take it by reference, so it
  // has to stay in this frame until the awaited command ended.
  KivoSessionLockClient lock_client(std::move(context.client), std::move(context.store));
  co_return co_await run_session_command(lock_client, std::move(command));
}

}  // namespace kivo::cli
