/*
 * Builds a lock object on the logins' lock file for each call and turns its outcome into something
 * callers can act on: the waiting form folds failure into an empty guard, while the trying form
 * keeps taken, held and refused apart.
 */
#include "storage/login_lock.h"

#include <filesystem>

#include "base/error_text.h"
#include "base/log.h"
#include "storage/session_file_lock.h"
#include "storage/session_files.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli::storage::login_lock";

}  // namespace

boost::asio::awaitable<SessionLockGuard> lock_logins(const std::string& session_dir, LockKind kind) {
  FileSessionLock lock((std::filesystem::path(session_dir) / kLoginLockFileName).string());
  auto taking = kind == LockKind::Shared ? lock.lock_shared() : lock.lock_exclusive();
  auto taken = co_await std::move(taking);
  if (!taken) {
    LOG_WARN(kLog, "Could not lock the logins, continuing without the lock: {}",
             base::format_with_causes(taken.error()));
    co_return SessionLockGuard();
  }
  co_return std::move(*taken);
}

LoginsLockTry try_lock_logins(const std::string& session_dir) {
  FileSessionLock lock((std::filesystem::path(session_dir) / kLoginLockFileName).string());
  auto taken = lock.try_lock_exclusive();
  if (!taken) return LoginsLockRefused{std::move(taken.error())};
  // An empty optional also comes back when the lock file was replaced under its name or the call
  // was interrupted, so this result does not prove that a login is running.
  if (!*taken) return LoginsLockHeld{};
  return LoginsLockTaken{std::move(**taken)};
}

}  // namespace kivo::cli
