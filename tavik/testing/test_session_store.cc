#include "test_session_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavik::testing {

namespace {

struct StoreFile {
  std::optional<Auth> auth;
  static auto json_record() {
    using namespace base::json;
    return record<StoreFile>("StoreFile", field("auth", &StoreFile::auth));
  }
};

class Guard final : public SessionGuard {
 public:
  Guard(Auth auth, base::AsyncRwLock::WriteGuard held, FileLock file)
      : SessionGuard(std::move(auth)), held_(std::move(held)), file_(std::move(file)) {}

 private:
  base::AsyncRwLock::WriteGuard held_;
  FileLock file_;
};

}  // namespace

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

boost::asio::awaitable<FileLock> FileLock::acquire(const std::string& path, bool exclusive) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open lock file " + path);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto delay = std::chrono::milliseconds(1);
  while (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    timer.expires_after(delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    delay = std::min(delay * 2, std::chrono::milliseconds(20));
  }
  co_return FileLock(fd);
}

void write_file_atomically(const std::string& path, std::string_view text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void TestSessionStore::load_file() {
  if (!path_) return;
  auto text = read_whole_file(*path_);
  if (!text) return;
  auto file = base::json::from_json<StoreFile>(*text);
  if (!file) return;  // keep what is in memory, as the program's store does
  std::lock_guard lock(mutex_);
  auth_ = file->auth.value_or(Auth::none());
}

void TestSessionStore::save_file() {
  if (!path_) return;
  StoreFile file;
  {
    std::lock_guard lock(mutex_);
    if (!auth_.is_none()) file.auth = auth_;
  }
  write_file_atomically(*path_, base::json::to_json(file));
}

boost::asio::awaitable<Auth> TestSessionStore::read(const SessionKey&) {
  auto shared = co_await lock_.read();
  if (path_) {
    FileLock file = co_await FileLock::acquire(*path_ + ".lock", false);
    load_file();
  }
  Auth copy = current();
  if (after_read) after_read();
  co_return copy;
}

boost::asio::awaitable<std::unique_ptr<SessionGuard>> TestSessionStore::lock(const SessionKey&) {
  auto held = co_await lock_.write();
  FileLock file;
  if (path_) {
    file = co_await FileLock::acquire(*path_ + ".lock", true);
    load_file();
  }
  co_return std::make_unique<Guard>(current(), std::move(held), std::move(file));
}

boost::asio::awaitable<base::Result<void>> TestSessionStore::write(SessionGuard& guard, Auth auth) {
  if (auth.is_none()) {
    co_await remove(guard);
    co_return base::Result<void>{};
  }
  {
    std::lock_guard lock(mutex_);
    if (fail_next_) {
      base::Error e = std::move(*fail_next_);
      fail_next_.reset();
      co_return base::fail(std::move(e));
    }
    auth_ = auth;
  }
  set_guard_auth(guard, std::move(auth));
  save_file();
  ++writes_;
  co_return base::Result<void>{};
}

boost::asio::awaitable<std::optional<Auth>> TestSessionStore::remove(SessionGuard& guard) {
  std::optional<Auth> removed;
  {
    std::lock_guard lock(mutex_);
    if (auth_.is_none()) co_return std::nullopt;
    removed = std::exchange(auth_, Auth::none());
  }
  set_guard_auth(guard, Auth::none());
  save_file();
  ++writes_;
  co_return removed;
}

void TestSessionStore::set(Auth auth) {
  {
    std::lock_guard lock(mutex_);
    auth_ = std::move(auth);
  }
  save_file();
}

Auth TestSessionStore::current() {
  std::lock_guard lock(mutex_);
  return auth_;
}

void TestSessionStore::fail_next_write(base::Error error) {
  std::lock_guard lock(mutex_);
  fail_next_ = std::move(error);
}

}  // namespace tavik::testing
