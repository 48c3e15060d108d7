/*
 * Waits for the exclusive lock that orders the logins' writes; the turn lasts as long as the
 * returned guard lives.
 */
#include "storage/login_turn.h"

#include <filesystem>

#include "storage/session_file_lock.h"
#include "storage/session_files.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<SessionLockGuard>> take_login_turn(const std::string& session_dir) {
  // The awaitable reads this object's path while it waits, so the object must outlive the
  // co_await.
  FileSessionLock lock((std::filesystem::path(session_dir) / kLoginWritesLockFileName).string());
  auto taking = lock.lock_exclusive();
  auto taken = co_await std::move(taking);
  if (!taken) co_return base::fail(std::move(taken.error()).context("Could not take the login's turn to write"));
  co_return std::move(*taken);
}

}  // namespace kivo::cli
