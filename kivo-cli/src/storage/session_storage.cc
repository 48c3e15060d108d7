#include "storage/session_storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/blocking.h"
#include "base/file.h"
#include "base/os_error.h"
#include "kivo-fs/file_system.h"
#include "storage/session_lock.h"

namespace kivo::cli {

namespace {

std::atomic<unsigned long> g_session_temp_counter{0};

base::Result<void> refuse_symlink(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::fail(fmt::format("Error reading file metadata: {}", base::last_os_error().message()));
  }
  if (S_ISLNK(st.st_mode)) return base::fail("Session file is a symlink, which is not allowed for security reasons");
  return {};
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<void> write_temp(const std::string& temp, std::span<const std::uint8_t> data) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::last_os_error());
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(base::os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(base::os_error(err));
  }
  return {};
}

}  // namespace

std::string lock_file_path(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += ".lock";
  } else {
    name = name.substr(0, dot) + ".lock";
  }
  return (p.parent_path() / name).string();
}

FileSessionStorage::FileSessionStorage(std::string path)
    : path_(std::move(path)), lock_(std::make_shared<FileSessionLock>(lock_file_path(path_))) {}

boost::asio::awaitable<base::Result<std::optional<base::Bytes>>> FileSessionStorage::read_session_file() {
  using Out = std::optional<base::Bytes>;
  if (!is_regular(path_)) co_return Out();
  if (auto checked = refuse_symlink(path_); !checked) co_return std::unexpected(std::move(checked.error()));
  auto content = base::read_whole_file(path_);
  if (!content) co_return std::unexpected(std::move(content.error()).context("Error reading session file"));
  co_return Out(std::move(*content));
}

boost::asio::awaitable<base::Result<void>> FileSessionStorage::write_session_file(std::span<const std::uint8_t> data) {
  if (auto checked = refuse_symlink(path_); !checked) co_return std::unexpected(std::move(checked.error()));
  std::string name = fmt::format("session.tmp.{}.{}", ::getpid(), g_session_temp_counter.fetch_add(1));
  std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  if (parent.empty()) co_return base::fail("Session file has no parent directory");
  std::string temp = (parent / name).string();

  auto write =
      base::run_blocking([temp, bytes = base::Bytes(data.begin(), data.end())] { return write_temp(temp, bytes); });
  if (auto wrote = co_await std::move(write); !wrote) {
    co_return std::unexpected(std::move(wrote.error()).context("Error writing temp session file"));
  }
  auto rename = base::run_blocking([temp, target = path_]() -> base::Result<void> {
    if (::rename(temp.c_str(), target.c_str()) == 0) return {};
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(base::os_error(err));
  });
  if (auto renamed = co_await std::move(rename); !renamed) {
    co_return std::unexpected(std::move(renamed.error()).context("Error atomically replacing session file"));
  }
  co_return base::Result<void>{};
}

boost::asio::awaitable<bool> FileSessionStorage::session_file_exists() { co_return is_regular(path_); }

boost::asio::awaitable<base::Result<void>> FileSessionStorage::delete_session_file() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) co_return base::Result<void>{};
  auto task = base::run_blocking([p = path_]() -> base::Result<void> {
    if (::unlink(p.c_str()) != 0) return std::unexpected(base::last_os_error());
    return {};
  });
  auto deleted = co_await std::move(task);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()).context("Error deleting session file"));
  co_return deleted;
}

}  // namespace kivo::cli
