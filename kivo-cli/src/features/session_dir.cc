#include "features/session_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "base/file.h"
#include "base/os_error.h"
#include "base/process.h"
#include "base/unique_fd.h"

namespace kivo::cli {

namespace fs = std::filesystem;

std::optional<std::string> platform_data_dir() {
  if (auto xdg = base::env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (auto home = base::env_text("HOME"); home && !home->empty()) return (fs::path(*home) / ".local/share").string();
  return std::nullopt;
}

namespace {

// Makes each missing directory of `path`, owner-only whatever the umask:
// a parent made open to others would let another user swap what lies
// below it. Directories already there are left as they are.
base::Result<void> make_private_dirs(const fs::path& path) {
  fs::path prefix;
  for (const fs::path& part : path) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // Made just now by us: the umask may have taken the owner's bits.
      if (::chmod(prefix.c_str(), 0700) != 0) return std::unexpected(base::last_os_error());
    } else if (errno != EEXIST) {
      return std::unexpected(base::last_os_error());
    }
  }
  return {};
}

base::Error creating(base::Error error) { return std::move(error).context("Error creating session directory"); }

// Opens the base directory, never through a link, and refuses one that
// belongs to another user (neither the user nor root): whoever owns it can
// swap what is made in it.
base::Result<int> open_base_dir(const fs::path& base_dir) {
  const std::string path = base_dir.empty() ? std::string(".") : base_dir.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) {
    return base::fail(fmt::format("Session directory parent is a symlink, refusing to use it: {}",
                                  base::display_path(base_dir.string())));
  }
  if (fd < 0) return std::unexpected(creating(base::last_os_error()));
  base::UniqueFd base(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(creating(base::last_os_error()));
  if (!base::owned_by_user_or_root(st)) return base::fail(base::foreign_file(path));
  return base.release();
}

// Makes `.session` inside the base directory held by `base` and opens it,
// never through a link; it must be the user's own, and one from an earlier
// run (or made by someone else) readable by others is narrowed to
// owner-only. Everything goes through the descriptors, so a directory
// swapped in meanwhile is not the one made, checked or changed.
base::Result<int> open_session_dir(int base, const fs::path& session_dir) {
  if (::mkdirat(base, ".session", 0700) != 0 && errno != EEXIST)
    return std::unexpected(creating(base::last_os_error()));
  const int fd = ::openat(base, ".session", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) {
    return base::fail(fmt::format("Session directory is a symlink, refusing to use it: {}",
                                  base::display_path(session_dir.string())));
  }
  if (fd < 0 && errno == ENOTDIR) {
    return base::fail(fmt::format("Session directory path is not a directory, refusing to use it: {}",
                                  base::display_path(session_dir.string())));
  }
  if (fd < 0) return std::unexpected(creating(base::last_os_error()));
  base::UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(creating(base::last_os_error()));
  if (st.st_uid != ::geteuid()) {
    return base::fail(
        fmt::format("Session directory {} is not owned by the current user", base::display_path(session_dir.string())));
  }
  if ((st.st_mode & 07077) != 0 && ::fchmod(fd, 0700) != 0) return std::unexpected(creating(base::last_os_error()));
  return dir.release();
}

// Whether the directory held for `dir` is still there (it goes with the
// local data at a logout, and is then made anew).
bool held_and_present(const std::string& dir) {
  base::UniqueFd held(base::held_owned_dir(dir));
  struct stat st {};
  return held && ::fstat(held.get(), &st) == 0 && st.st_nlink > 0;
}

}  // namespace

base::Result<std::string> resolve_session_dir() {
  fs::path base_dir;
  if (auto set = base::env_text(kSessionDirVariable)) {
    base_dir = *set;
  } else {
    auto data = platform_data_dir();
    if (!data) return base::fail("Failed to determine data directory for this platform");
    base_dir = fs::path(*data) / "ostrel-kivo-cli";
  }
  fs::path session_dir = base_dir / ".session";
  std::error_code ec;
  fs::path absolute = fs::absolute(session_dir, ec);
  if (ec) return std::unexpected(base::os_error(ec.value()).context("Error getting absolute path"));
  // Checked once and held from then on: what the program opens in it is
  // opened through that one descriptor.
  if (held_and_present(absolute.string())) return absolute.string();

  struct stat st;
  if (!base_dir.empty() && ::lstat(base_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::fail(fmt::format("Session directory parent is a symlink, refusing to use it: {}",
                                  base::display_path(base_dir.string())));
  }
  if (::lstat(session_dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return base::fail(fmt::format("Session directory is a symlink, refusing to use it: {}",
                                    base::display_path(session_dir.string())));
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::fail(fmt::format("Session directory path is not a directory, refusing to use it: {}",
                                    base::display_path(session_dir.string())));
    }
  }

  // The base directory is the program's own, and so are the parents made
  // for it: owner-only whatever the umask.
  if (!base_dir.empty()) {
    if (auto made = make_private_dirs(base_dir); !made) return std::unexpected(creating(std::move(made.error())));
  }
  auto base = open_base_dir(base_dir);
  if (!base) return std::unexpected(std::move(base.error()));
  base::UniqueFd base_fd(*base);
  auto dir = open_session_dir(*base, session_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  base::hold_owned_dir(absolute.string(), *dir);
  return absolute.string();
}

}  // namespace kivo::cli
