// A session store for tests: the `Auth` in memory, optionally shared with
// other processes through a JSON file ({"auth": ...}) and a real `flock`
// lock on the file beside it (PATH.lock), the way the program's own store
// shares its session file.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/sync.h"
#include "tavik/common/session_store.h"

namespace tavik::testing {

class TestSessionStore final : public SessionStore {
 public:
  TestSessionStore() = default;
  explicit TestSessionStore(std::string path) : path_(std::move(path)) {}

  boost::asio::awaitable<Auth> read(const SessionKey& key) override;
  boost::asio::awaitable<std::unique_ptr<SessionGuard>> lock(const SessionKey& key) override;
  boost::asio::awaitable<base::Result<void>> write(SessionGuard& guard, Auth auth) override;
  boost::asio::awaitable<std::optional<Auth>> remove(SessionGuard& guard) override;

  // Direct access, without locks (also writes the file when there is one).
  void set(Auth auth);
  Auth current();
  // Writes of the record (sets and removals that changed something).
  int writes() const { return writes_.load(); }
  // The next write fails with this error instead.
  void fail_next_write(base::Error error);
  // Runs after each read has taken its copy (to change the store meanwhile).
  std::function<void()> after_read;

 private:
  void load_file();
  void save_file();

  std::optional<std::string> path_;
  base::AsyncRwLock lock_;
  std::mutex mutex_;
  Auth auth_;
  std::optional<base::Error> fail_next_;
  std::atomic<int> writes_{0};
};

// An exclusive or shared `flock` on a file, taken without blocking a thread.
class FileLock {
 public:
  static boost::asio::awaitable<FileLock> acquire(const std::string& path, bool exclusive);
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes `text` to `path` atomically (temporary file, fsync, rename).
void write_file_atomically(const std::string& path, std::string_view text);
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace tavik::testing
