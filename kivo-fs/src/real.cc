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

namespace kivo::fs {

namespace {

std::atomic<unsigned long> g_temp_counter{0};

base::Result<void> write_all_fd(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

base::Result<void> replace_file_atomically(const std::string& path, std::span<const std::uint8_t> data) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  std::string temp =
      (dir / fmt::format(".{}.tmp.{}.{}", target.filename().string(), ::getpid(), g_temp_counter.fetch_add(1)))
          .string();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::last_os_error());
  auto fail_with = [&](base::Error e) -> base::Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto wrote = write_all_fd(fd, data); !wrote) return fail_with(std::move(wrote.error()));
  if (::fsync(fd) != 0) return fail_with(base::last_os_error());
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(base::os_error(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(base::os_error(err));
  }
  return {};
}

std::string RealFileSystem::join(std::string_view path) const {
  return (std::filesystem::path(root_) / std::filesystem::path(path)).string();
}

boost::asio::awaitable<base::Result<base::Bytes>> RealFileSystem::read(std::string path) {
  auto task = base::run_blocking([full = join(path)] { return base::read_whole_file(full); });
  auto out = co_await std::move(task);
  if (!out) co_return std::unexpected(std::move(out.error()).context("Error reading file"));
  co_return out;
}

boost::asio::awaitable<base::Result<bool>> RealFileSystem::exists(std::string path) {
  auto task = base::run_blocking([full = join(path)]() -> base::Result<bool> {
    struct stat st;
    if (::stat(full.c_str(), &st) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(base::last_os_error());
  });
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> RealFileSystem::write(base::Bytes data, std::string path) {
  auto task =
      base::run_blocking([full = join(path), data = std::move(data)] { return replace_file_atomically(full, data); });
  auto out = co_await std::move(task);
  if (!out) co_return std::unexpected(std::move(out.error()).context("Error writing file"));
  co_return out;
}

boost::asio::awaitable<base::Result<void>> RealFileSystem::remove(std::string path) {
  auto task = base::run_blocking([full = join(path)]() -> base::Result<void> {
    if (::unlink(full.c_str()) != 0) return std::unexpected(base::last_os_error());
    return {};
  });
  auto out = co_await std::move(task);
  if (!out) co_return std::unexpected(std::move(out.error()).context("Error deleting file"));
  co_return out;
}

}  // namespace kivo::fs
