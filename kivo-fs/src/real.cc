#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "base/blocking.h"
#include "base/uuid.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/process.h"
#include "kivo-fs/file_system.h"

namespace kivo::fs {

namespace {

base::Error step_failure(AtomicWriteStep step, const std::string& temp_path, int code) {
  return base::Error::of(AtomicWriteFailure{step, temp_path}, base::os_error(code).message());
}

// Whether a failed O_TMPFILE open means only that the file system (or the
// kernel) has no unnamed files.
bool no_unnamed_files(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

// Writes `data` into `fd` with exactly `mode` and syncs it; the step and
// errno of a failure.
std::optional<std::pair<AtomicWriteStep, int>> fill(int fd, std::span<const std::uint8_t> data, unsigned mode) {
  if (auto wrote = base::write_all(fd, base::as_text(data)); !wrote) {
    return std::pair{AtomicWriteStep::Write, wrote.error().find<base::OsError>()->code};
  }
  // The mode exactly, whatever the umask took away at creation.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return std::pair{AtomicWriteStep::Write, errno};
  if (::fsync(fd) != 0) return std::pair{AtomicWriteStep::Sync, errno};
  return std::nullopt;
}

// The content complete in an unnamed file of `dir`, then linked as `temp`:
// a process killed before the link leaves nothing on disk. False when the
// file system has no unnamed files (or /proc is missing for the link), and
// nothing was created.
base::Result<bool> write_unnamed(const std::string& dir, const std::string& temp, std::span<const std::uint8_t> data,
                                 unsigned mode) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (no_unnamed_files(errno)) return false;
    return std::unexpected(step_failure(AtomicWriteStep::Create, temp, errno));
  }
  if (auto failed = fill(fd, data, mode)) {
    ::close(fd);
    return std::unexpected(step_failure(failed->first, temp, failed->second));
  }
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return false;
    return std::unexpected(step_failure(AtomicWriteStep::Create, temp, code));
  }
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(step_failure(AtomicWriteStep::Sync, temp, code));
  }
  return true;
}

base::Result<void> write_named(const std::string& temp, std::span<const std::uint8_t> data, unsigned mode) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(step_failure(AtomicWriteStep::Create, temp, errno));
  if (auto failed = fill(fd, data, mode)) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(step_failure(failed->first, temp, failed->second));
  }
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(step_failure(AtomicWriteStep::Sync, temp, code));
  }
  return {};
}

// A device, FIFO or socket named as the target is written to, as `cp`
// does: renaming over it would put a regular file in place of `/dev/null`
// or of the pipe a reader waits on.
base::Result<void> write_in_place(const std::string& path, std::span<const std::uint8_t> data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(step_failure(AtomicWriteStep::Create, path, errno));
  auto wrote = base::write_all(fd, base::as_text(data));
  ::close(fd);
  if (!wrote) return std::unexpected(step_failure(AtomicWriteStep::Write, path, wrote.error().find<base::OsError>()->code));
  return {};
}

}  // namespace

base::Result<void> replace_file_atomically(const std::string& path, std::span<const std::uint8_t> data,
                                          unsigned mode) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode) &&
      !S_ISLNK(existing.st_mode)) {
    return write_in_place(path, data);
  }
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  // Named for nothing of the target's, so that any target name fits.
  const std::string temp = (target.parent_path() / ("." + base::new_uuid_v4() + ".tmp")).string();
  auto unnamed = write_unnamed(dir, temp, data, mode);
  if (!unnamed) return std::unexpected(std::move(unnamed.error()));
  if (!*unnamed) {
    if (auto named = write_named(temp, data, mode); !named) return named;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(step_failure(AtomicWriteStep::Rename, temp, code));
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
