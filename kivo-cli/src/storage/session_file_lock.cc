#include "storage/session_file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "base/log.h"
#include "base/os_error.h"
#include "base/own_file.h"
#include "base/session_dir.h"
#include "base/unique_fd.h"

namespace kivo::cli {

namespace {

constexpr const char* kLog = "kivo_cli::storage::session_lock";

class HeldLock final : public SessionLockGuard::Held {
 public:
  explicit HeldLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  ~HeldLock() override {
    if (::flock(fd_.get(), LOCK_UN) != 0) {
      LOG_WARN(kLog, "Error releasing the session lock: {}", base::last_os_error().message());
    }
  }

 private:
  base::UniqueFd fd_;
};

// The lock file's directory, checked (the user's own) and held open while
// the lock is taken: the file is opened and compared relative to it, so a
// directory swapped for a link after the check gets no lock file.
struct LockDir {
  base::UniqueFd fd;
  std::string name;
};

base::Result<LockDir> open_lock_dir(const std::string& path) {
  const std::filesystem::path file(path);
  auto fd = base::open_owned_dir(file.has_parent_path() ? file.parent_path().string() : std::string("."),
                                 fmt::format("Error opening session lock file {}", base::display_path(path)));
  if (!fd) return std::unexpected(std::move(fd.error()));
  return LockDir{std::move(*fd), file.filename().string()};
}

std::string opening_context(const std::string& path) {
  return fmt::format("Error opening session lock file {}", base::display_path(path));
}

// Only a regular file of the user's with no other name is locked: a link, a
// FIFO, another user's file, or a hard link to a file kept elsewhere (whose
// lock anyone who can open it there may hold for ever) fails here, without
// waiting on it, and the caller goes on as without the lock.
base::Result<base::UniqueFd> open_lock_file(const LockDir& dir, const std::string& path) {
  auto fd = base::open_own_file_at(dir.fd.get(), dir.name, O_RDWR | O_CREAT, 0600, path, base::OtherLinks::Refused);
  if (!fd) {
    return std::unexpected(
        base::naming_link(std::move(fd.error()), "Session lock file", path).context(opening_context(path)));
  }
  return fd;
}

// Whether the open lock file is still one that may be waited on: a regular
// file of the user's with one name. A name added to it since it was opened
// is seen here, before the next try of its lock. A refusal in the session
// directory says the way out.
base::Result<void> still_lockable(int fd, const LockDir& dir, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::last_os_error().context(opening_context(path)));
  if (auto refused = base::own_file_refusal(dir.fd.get(), st, path, base::OtherLinks::Refused)) {
    return std::unexpected(std::move(*refused).context(opening_context(path)));
  }
  return {};
}

// Whether the locked descriptor is still the file that the name names.
bool still_current(int fd, const LockDir& dir) {
  struct stat by_fd, by_name;
  if (::fstat(fd, &by_fd) != 0 || ::fstatat(dir.fd.get(), dir.name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  return S_ISREG(by_name.st_mode) && by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

}  // namespace

std::optional<std::string> LockWait::warning_at(Duration elapsed, LockKind kind) {
  if (elapsed < threshold_) return std::nullopt;
  threshold_ += std::chrono::seconds(30);
  return fmt::format("Waited {}s for another kivo-cli process to release the session lock ({})",
                     std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), lock_kind_name(kind));
}

LockWait::Duration LockWait::next_delay() {
  Duration now = delay_;
  delay_ = std::min<Duration>(delay_ * 2, std::chrono::milliseconds(100));
  return now;
}

boost::asio::awaitable<base::Result<SessionLockGuard>> FileSessionLock::lock_shared() {
  return acquire_lock_file(LockKind::Shared);
}

boost::asio::awaitable<base::Result<SessionLockGuard>> FileSessionLock::lock_exclusive() {
  return acquire_lock_file(LockKind::Exclusive);
}

boost::asio::awaitable<base::Result<SessionLockGuard>> FileSessionLock::acquire_lock_file(LockKind kind) {
  const auto start = std::chrono::steady_clock::now();
  LockWait wait;
  auto dir = open_lock_dir(path_);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  auto opened = open_lock_file(*dir, path_);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  base::UniqueFd file = std::move(*opened);
  const int operation = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (auto lockable = still_lockable(file.get(), *dir, path_); !lockable)
      co_return std::unexpected(std::move(lockable.error()));
    if (::flock(file.get(), operation) == 0) {
      if (still_current(file.get(), *dir)) {
        co_return SessionLockGuard(std::make_unique<HeldLock>(std::move(file)));
      }
      // The file was removed or replaced while we waited: lock the new one.
      ::flock(file.get(), LOCK_UN);
      file.reset();
      auto reopened = open_lock_file(*dir, path_);
      if (!reopened) co_return std::unexpected(std::move(reopened.error()));
      file = std::move(*reopened);
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      co_return std::unexpected(
          base::last_os_error().context(fmt::format("Error locking session lock file {}", base::display_path(path_))));
    }
    if (auto warning = wait.warning_at(std::chrono::steady_clock::now() - start, kind)) LOG_WARN(kLog, "{}", *warning);
    timer.expires_after(wait.next_delay());
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

base::Result<std::optional<SessionLockGuard>> FileSessionLock::try_lock_exclusive() {
  auto dir = open_lock_dir(path_);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto opened = open_lock_file(*dir, path_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  base::UniqueFd file = std::move(*opened);
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK || errno == EINTR) return std::optional<SessionLockGuard>{};
    return std::unexpected(
        base::last_os_error().context(fmt::format("Error locking session lock file {}", base::display_path(path_))));
  }
  if (!still_current(file.get(), *dir)) {
    ::flock(file.get(), LOCK_UN);
    return std::optional<SessionLockGuard>{};
  }
  return std::optional<SessionLockGuard>(SessionLockGuard(std::make_unique<HeldLock>(std::move(file))));
}

}  // namespace kivo::cli
