#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/blocking.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/process.h"
#include "kivo-fs/file_system.h"

namespace kivo::fs {

namespace {

std::atomic<unsigned long> g_temp_counter{0};

base::Error step_failure(AtomicWriteStep step, const std::string& temp_path, int code) {
  return base::Error::of(AtomicWriteFailure{step, temp_path}, base::os_error(code).message());
}

}  // namespace

base::Result<void> replace_file_atomically(const std::string& path, std::span<const std::uint8_t> data,
                                          unsigned mode) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  std::string temp =
      (dir / fmt::format(".{}.tmp.{}.{}", target.filename().string(), ::getpid(), g_temp_counter.fetch_add(1)))
          .string();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(step_failure(AtomicWriteStep::Create, temp, errno));
  auto fail_with = [&](AtomicWriteStep step, int code) -> base::Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(step_failure(step, temp, code));
  };
  if (auto wrote = base::write_all(fd, base::as_text(data)); !wrote) {
    return fail_with(AtomicWriteStep::Write, wrote.error().find<base::OsError>()->code);
  }
  // The mode exactly, whatever the umask took away at creation.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail_with(AtomicWriteStep::Write, errno);
  if (::fsync(fd) != 0) return fail_with(AtomicWriteStep::Sync, errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(step_failure(AtomicWriteStep::Sync, temp, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(step_failure(AtomicWriteStep::Rename, temp, err));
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
