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
#include "kivo-fs/atomic_file.h"
#include "kivo-fs/file_system.h"

namespace kivo::fs {

namespace {

std::atomic<unsigned long> g_temp_counter{0};

base::Error step_failure(AtomicWriteStep step, const std::string& temp_path, int code) {
  return base::Error::of(AtomicWriteFailure{step, temp_path}, base::os_error(code).message());
}

}  // namespace

base::Result<AtomicFileWriter> AtomicFileWriter::create(const std::string& path, unsigned mode) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  std::string temp =
      (dir / fmt::format(".{}.tmp.{}.{}", target.filename().string(), ::getpid(), g_temp_counter.fetch_add(1)))
          .string();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(step_failure(AtomicWriteStep::Create, temp, errno));
  return AtomicFileWriter(path, std::move(temp), fd, mode);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::move(other.temp_)), fd_(other.fd_), mode_(other.mode_) {
  other.fd_ = -1;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temp_.c_str());
}

base::Result<void> AtomicFileWriter::fail(AtomicWriteStep step, int code) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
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
  // The mode exactly, whatever the umask took away at creation.
  if (::fchmod(fd_, static_cast<mode_t>(mode_)) != 0) return fail(AtomicWriteStep::Write, errno);
  if (::fsync(fd_) != 0) return fail(AtomicWriteStep::Sync, errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    return std::unexpected(step_failure(AtomicWriteStep::Sync, temp_, err));
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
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
