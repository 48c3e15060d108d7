// The cross-process lock of the session file, on `flock(2)` over the lock
// file beside it (`session.lock`).
//
// Acquiring never blocks a thread: the lock is tried without waiting, and
// between tries the task sleeps 2, 4, 8, ... ms, at most 100 ms, warning at
// the first retry at or after 10 s, 40 s, 70 s and so on. There is no limit
// on the total wait. Once granted, the lock must still be on the file that
// the path names (same device and inode): a lock file that another process
// removed and re-created while this one waited is locked anew.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "kivo/host/session_storage.h"

namespace kivo::cli {

// The waiting schedule of one acquisition, without any I/O.
class LockWait {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The warning due at a retry `elapsed` after the start, if any.
  std::optional<std::string> warning_at(Duration elapsed, LockKind kind);
  // The pause before the next try; each call doubles it up to 100 ms.
  Duration next_delay();

 private:
  Duration threshold_ = std::chrono::seconds(10);
  Duration delay_ = std::chrono::milliseconds(2);
};

class FileSessionLock final : public SessionLock {
 public:
  explicit FileSessionLock(std::string path) : path_(std::move(path)) {}

  boost::asio::awaitable<base::Result<SessionLockGuard>> lock_shared() override;
  boost::asio::awaitable<base::Result<SessionLockGuard>> lock_exclusive() override;
  // The lock taken exclusively only if no one holds it: one try, no wait.
  // None when another process holds it (or the file was replaced under the
  // name meanwhile: whoever replaced it may hold the new one).
  base::Result<std::optional<SessionLockGuard>> try_lock_exclusive();

  const std::string& path() const { return path_; }

 private:
  boost::asio::awaitable<base::Result<SessionLockGuard>> acquire_lock_file(LockKind kind);
  std::string path_;
};

}  // namespace kivo::cli
