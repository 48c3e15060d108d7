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
#include "kivo-fs/atomic_file.h"
#include "kivo-fs/file_system.h"

namespace kivo::fs {

namespace {

base::Error step_failure(AtomicWriteStep step, const std::string& temp_path, int code) {
  return base::Error::of(AtomicWriteFailure{step, temp_path}, base::os_error(code).message());
}

// Whether a failed O_TMPFILE open means only that the file system (or the
// kernel) has no unnamed files.
bool no_unnamed_files(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

// A device, FIFO or socket named as the target is written to, as `cp`
// does: renaming over it would put a regular file in place of `/dev/null`
// or of the pipe a reader waits on.
bool write_in_place(const std::string& path) {
  struct stat existing {};
  return ::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode) &&
         !S_ISLNK(existing.st_mode);
}

}  // namespace

base::Result<AtomicFileWriter> AtomicFileWriter::create(const std::string& path, unsigned mode) {
  if (write_in_place(path)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(step_failure(AtomicWriteStep::Create, path, errno));
    return AtomicFileWriter(path, path, fd, mode, Kind::InPlace);
  }
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  // Named for nothing of the target's, so that any target name fits.
  std::string temp = (target.parent_path() / fmt::format(".{}.tmp", base::new_uuid_v4())).string();
  // The content goes into an unnamed file, linked under the temporary name
  // only once whole: a process killed before that leaves nothing on disk.
  // The link needs /proc; without it, or without unnamed files, the
  // temporary file is named from the start.
  if (::access("/proc/self/fd", F_OK) == 0) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return AtomicFileWriter(path, std::move(temp), fd, mode, Kind::Unnamed);
    if (!no_unnamed_files(errno)) return std::unexpected(step_failure(AtomicWriteStep::Create, temp, errno));
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(step_failure(AtomicWriteStep::Create, temp, errno));
  return AtomicFileWriter(path, std::move(temp), fd, mode, Kind::Named);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      mode_(other.mode_),
      kind_(other.kind_) {
  other.fd_ = -1;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  if (kind_ == Kind::Named) ::unlink(temp_.c_str());
}

base::Result<void> AtomicFileWriter::fail(AtomicWriteStep step, int code) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (kind_ == Kind::Named) ::unlink(temp_.c_str());
  return std::unexpected(step_failure(step, temp_, code));
}

base::Result<void> AtomicFileWriter::write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return std::unexpected(step_failure(AtomicWriteStep::Write, temp_, EBADF));
  if (auto wrote = base::write_all(fd_, base::as_text(data)); !wrote) {
    return fail(AtomicWriteStep::Write, wrote.error().find<base::OsError>()->code);
  }
  return {};
}

base::Result<void> AtomicFileWriter::commit() {
  if (fd_ < 0) return std::unexpected(step_failure(AtomicWriteStep::Write, temp_, EBADF));
  if (kind_ == Kind::InPlace) {
    // What is written to in place keeps its own mode.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(step_failure(AtomicWriteStep::Write, temp_, errno));
    return {};
  }
  // The mode exactly, whatever the umask took away at creation.
  if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) return fail(AtomicWriteStep::Write, errno);
  if (::fsync(fd_) != 0) return fail(AtomicWriteStep::Sync, errno);
  if (kind_ == Kind::Unnamed) {
    const std::string self = fmt::format("/proc/self/fd/{}", fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return fail(AtomicWriteStep::Create, errno);
    }
    kind_ = Kind::Named;
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    return std::unexpected(step_failure(AtomicWriteStep::Sync, temp_, err));
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    return std::unexpected(step_failure(AtomicWriteStep::Rename, temp_, err));
  }
  return {};
}

base::Result<void> replace_file_atomically(const std::string& path, std::span<const std::uint8_t> data,
                                          unsigned mode) {
  auto writer = AtomicFileWriter::create(path, mode);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto wrote = writer->write(data); !wrote) return wrote;
  return writer->commit();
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
