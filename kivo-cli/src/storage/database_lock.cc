#include "storage/database_lock.h"

#include <atomic>
#include <filesystem>
#include <memory>

#include "base/session_dir.h"
#include "base/unique_fd.h"
#include "storage/session_file_lock.h"
#include "storage/session_files.h"

namespace kivo::cli {

namespace {

// How deep this process is in the database lock (taken once, then lent to
// what runs under it).
std::atomic<int> database_lock_depth{0};

class LentDatabaseLock final : public SessionLockGuard::Held {
 public:
  explicit LentDatabaseLock(SessionLockGuard held) : held_(std::move(held)) { ++database_lock_depth; }
  ~LentDatabaseLock() override { --database_lock_depth; }

 private:
  SessionLockGuard held_;
};

}  // namespace

boost::asio::awaitable<base::Result<std::optional<SessionLockGuard>>> lock_database(const std::string& session_dir) {
  if (database_lock_depth.load() > 0) {
    co_return std::optional<SessionLockGuard>(SessionLockGuard(std::make_unique<LentDatabaseLock>(SessionLockGuard())));
  }
  // The directory the lock is taken in: the one held now, which a removal
  // by another process may unlink while this waits.
  base::UniqueFd dir = base::held_owned_dir(session_dir);
  FileSessionLock lock((std::filesystem::path(session_dir) / kDatabaseLockFileName).string());
  auto taken = co_await lock.lock_exclusive();
  if (dir && !base::still_there(dir.get())) co_return std::optional<SessionLockGuard>();
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  co_return std::optional<SessionLockGuard>(SessionLockGuard(std::make_unique<LentDatabaseLock>(std::move(*taken))));
}

}  // namespace kivo::cli
