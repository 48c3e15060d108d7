#include "storage/session_storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/blocking.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/own_file.h"
#include "base/session_dir.h"
#include "base/temp_name.h"
#include "base/unique_fd.h"
#include "kivo-fs/file_system.h"
#include "storage/session_file_lock.h"

namespace kivo::cli {

namespace {

std::atomic<unsigned long> g_session_temp_counter{0};

constexpr std::string_view kSymlinkRefusal = "Session file is a symlink, which is not allowed for security reasons";

// The session directory, open for the length of one operation: every step of
// it works relative to this descriptor, so the directory swapped for a link
// meanwhile cannot send the session file elsewhere.
class SessionDir {
 public:
  static base::Result<SessionDir> open(const std::string& file_path) {
    const std::filesystem::path path(file_path);
    const std::string dir = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    auto fd = base::open_owned_dir(dir, "Error opening session directory");
    if (!fd) return std::unexpected(std::move(fd.error()));
    return SessionDir(std::move(*fd), path.filename().string());
  }

  int fd() const { return fd_.get(); }
  const char* name() const { return name_.c_str(); }

  // Whether the session file, links followed, is a regular file.
  bool file_is_regular() const {
    struct stat st;
    return ::fstatat(fd(), name(), &st, 0) == 0 && S_ISREG(st.st_mode);
  }

  base::Result<void> refuse_symlink() const {
    struct stat st;
    if (::fstatat(fd(), name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return base::fail(fmt::format("Error reading file metadata: {}", base::last_os_error().message()));
    }
    if (S_ISLNK(st.st_mode)) return base::fail(std::string(kSymlinkRefusal));
    return {};
  }

 private:
  SessionDir(base::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
  base::UniqueFd fd_;
  std::string name_;
};

// A session directory that is not there holds no session file.
bool missing(const base::Error& error) {
  const auto* os = error.find<base::OsError>();
  return os != nullptr && os->code == ENOENT;
}

// Writes `data` to a new temporary file in `dir` and gives its name. The
// file is always made anew (`create_temp_file_at`): a name already there,
// a leftover of a run killed before its rename (a later process may get the
// same PID) or a file someone put there to read what is written to it, is
// never opened, and the next name is taken.
base::Result<std::string> write_temp(int dir, std::span<const std::uint8_t> data) {
  auto made = base::create_temp_file_at(dir, new_session_temp_name);
  if (!made) return std::unexpected(std::move(made.error()));
  base::UniqueFd fd = std::move(made->fd);
  const std::string& temp = made->name;
  auto failed = [&](int err) -> base::Result<std::string> {
    fd.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(base::os_error(err));
  };
  // The mode exactly, whatever the umask took.
  if (::fchmod(fd.get(), 0600) != 0) return failed(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) return failed(errno);
  return std::move(made->name);
}

// The whole write, in the one directory: the temporary file, then the rename.
base::Result<void> write_in_session_dir(const std::string& path, std::span<const std::uint8_t> data) {
  auto dir = SessionDir::open(path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto checked = dir->refuse_symlink(); !checked) return checked;
  auto temp = write_temp(dir->fd(), data);
  if (!temp) return std::unexpected(std::move(temp.error()).context("Error writing temp session file"));
  if (::renameat(dir->fd(), temp->c_str(), dir->fd(), dir->name()) != 0) {
    int err = errno;
    ::unlinkat(dir->fd(), temp->c_str(), 0);
    return std::unexpected(base::os_error(err).context("Error atomically replacing session file"));
  }
  return {};
}

}  // namespace

std::string new_session_temp_name() {
  return base::numbered_temp_name(kSessionTempPrefix, g_session_temp_counter.fetch_add(1));
}

bool is_session_temp_name(std::string_view name) { return base::is_numbered_temp_name(kSessionTempPrefix, name); }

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
  auto dir = SessionDir::open(path_);
  if (!dir && missing(dir.error())) co_return Out();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  if (!dir->file_is_regular()) co_return Out();
  if (auto checked = dir->refuse_symlink(); !checked) co_return std::unexpected(std::move(checked.error()));
  // Only a regular file of the user's with no other name, never through a
  // link, without waiting.
  auto opened = base::open_own_file_at(dir->fd(), dir->name(), O_RDONLY, 0, path_, base::OtherLinks::Refused);
  if (!opened) {
    const auto* refused = opened.error().payload<base::OwnFileRefusal>();
    // Changed since the look: what is no session file is no session.
    if (refused != nullptr && refused->kind == base::OwnFileRefusal::Kind::NotRegular) co_return Out();
    if (refused != nullptr && refused->kind == base::OwnFileRefusal::Kind::Link) {
      co_return base::fail(std::string(kSymlinkRefusal));
    }
    co_return std::unexpected(std::move(opened.error()).context("Error reading session file"));
  }
  auto content = base::read_bytes_to_end(opened->get());
  if (!content) co_return std::unexpected(std::move(content.error()).context("Error reading session file"));
  co_return Out(std::move(*content));
}

boost::asio::awaitable<base::Result<void>> FileSessionStorage::write_session_file(std::span<const std::uint8_t> data) {
  if (!std::filesystem::path(path_).has_parent_path()) co_return base::fail("Session file has no parent directory");
  auto task = base::run_blocking(
      [path = path_, bytes = base::Bytes(data.begin(), data.end())] { return write_in_session_dir(path, bytes); });
  auto wrote = co_await std::move(task);
  co_return wrote;
}

boost::asio::awaitable<bool> FileSessionStorage::session_file_exists() {
  auto dir = SessionDir::open(path_);
  co_return dir && dir->file_is_regular();
}

boost::asio::awaitable<base::Result<void>> FileSessionStorage::delete_session_file() {
  auto task = base::run_blocking([p = path_]() -> base::Result<void> {
    auto dir = SessionDir::open(p);
    if (!dir && missing(dir.error())) return {};
    if (!dir) return std::unexpected(std::move(dir.error()));
    struct stat st;
    if (::fstatat(dir->fd(), dir->name(), &st, 0) != 0) return {};
    if (::unlinkat(dir->fd(), dir->name(), 0) != 0) return std::unexpected(base::last_os_error());
    return {};
  });
  auto deleted = co_await std::move(task);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()).context("Error deleting session file"));
  co_return deleted;
}

}  // namespace kivo::cli
