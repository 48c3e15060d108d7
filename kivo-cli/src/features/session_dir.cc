#include "features/session_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "base/os_error.h"
#include "base/process.h"

namespace kivo::cli {

namespace fs = std::filesystem;

std::optional<std::string> platform_data_dir() {
  if (auto xdg = base::env_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (auto home = base::env_text("HOME"); home && !home->empty()) return (fs::path(*home) / ".local/share").string();
  return std::nullopt;
}

namespace {

// A session directory from an earlier run, or one made by someone else, may
// be readable by others: ours is narrowed to owner-only, another user's is
// refused. The checks go through one descriptor, so a directory swapped in
// meanwhile is not the one changed.
base::Result<void> secure_session_dir(const fs::path& session_dir) {
  auto fd = base::open_owned_dir(session_dir.string(), "Error creating session directory");
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st;
  base::Result<void> result;
  if (::fstat(*fd, &st) != 0) {
    result = std::unexpected(base::last_os_error().context("Error creating session directory"));
  } else if ((st.st_mode & 07077) != 0 && ::fchmod(*fd, 0700) != 0) {
    result = std::unexpected(base::last_os_error().context("Error creating session directory"));
  }
  ::close(*fd);
  return result;
}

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

  struct stat st;
  if (!base_dir.empty() && ::lstat(base_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return base::fail(fmt::format("Session directory parent is a symlink, refusing to use it: {}",
                                  base::display_path(base_dir.string())));
  }

  fs::path session_dir = base_dir / ".session";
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
  std::error_code ec;
  if (!base_dir.empty()) {
    if (auto made = make_private_dirs(base_dir); !made) {
      return std::unexpected(std::move(made.error()).context("Error creating session directory"));
    }
  }
  if (::mkdir(session_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(base::last_os_error().context("Error creating session directory"));
  }
  if (auto secured = secure_session_dir(session_dir); !secured) return std::unexpected(std::move(secured.error()));

  fs::path absolute = fs::absolute(session_dir, ec);
  if (ec) return std::unexpected(base::os_error(ec.value()).context("Error getting absolute path"));
  return absolute.string();
}

}  // namespace kivo::cli
