#include "base/session_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "base/os_error.h"
#include "base/own_file.h"

namespace base {

namespace {

// A session directory held for the process, with the base directory it was
// checked in (none when it was held by a caller that knows no base).
struct HeldDir {
  UniqueFd dir;
  UniqueFd base;
  // The session was removed from it: still what the program's files are
  // reached through, but no longer given as the session directory.
  bool removed = false;
};

// The session directories held for the process, by their path.
struct HeldDirs {
  std::mutex mutex;
  std::map<std::string, HeldDir> by_path;
};

HeldDirs& held_dirs() {
  static HeldDirs* held = new HeldDirs();
  return *held;
}

// One spelling of a directory's path: "a/./b/" and "a/b" are one key.
std::string held_key(const std::string& dir) {
  std::string key = std::filesystem::path(dir).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

UniqueFd copy_of(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// The session directory's own check: it must be the user's. Gives what
// was looked at.
Result<struct stat> check_session_dir(int fd, const std::string& shown, std::string_view context) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error().context(std::string(context)));
  if (st.st_uid != ::geteuid()) return fail(fmt::format(fmt::runtime(kSessionDirNotOwnText), display_path(shown)));
  return st;
}

Error creating(Error error) { return std::move(error).context(std::string(kCreatingSessionDirText)); }

// Whether `name` inside `dir` is a symbolic link, looked at without
// following it: an open with O_NOFOLLOW|O_DIRECTORY of a link fails with
// ENOTDIR or ELOOP, whichever the kernel picks, so the name itself decides.
bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A directory on the way, only passed through: search permission is enough.
constexpr int kWayFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The names in the directory open for reading at `fd`, read from its start
// through a descriptor of its own (a copy of `fd` would share its position,
// and a second listing would read nothing).
Result<std::vector<std::string>> names_in(int fd) {
  UniqueFd reading(::openat(fd, ".", kDirFlags));
  if (!reading) return std::unexpected(last_os_error());
  DIR* stream = ::fdopendir(reading.get());
  if (stream == nullptr) return std::unexpected(last_os_error());
  (void)reading.release();  // The stream owns it now.
  std::vector<std::string> names;
  errno = 0;
  while (const struct dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return std::unexpected(os_error(err));
  return names;
}

// Opens the directory `base_dir` names. Each directory already there on the
// way is opened for search alone (O_PATH), as resolving the path by name
// would: a home below a directory the user may search but not list works.
// With `make`, each missing one is made (0700, whatever the umask) inside
// the one above it and opened from it for reading without following a
// link; it must still be empty then (one that is not is something else
// moved to its name meanwhile, refused before anything is changed in it),
// and is narrowed through that descriptor. Without `make` a missing one
// fails with ENOENT and nothing is made. Directories already there are
// passed through as the path names them, links included, except the base
// directory itself, which is never reached through a link and is opened
// for reading.
Result<UniqueFd> open_base_dir(const std::filesystem::path& base_dir, const std::string& shown, bool make) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : base_dir.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  std::filesystem::path here = base_dir.is_absolute() ? base_dir.root_path() : std::filesystem::path();
  UniqueFd at(::open(base_dir.is_absolute() ? "/" : ".", parts.empty() ? kDirFlags : kWayFlags));
  if (!at) return std::unexpected(creating(last_os_error()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    here /= parts[i];
    const bool last = i + 1 == parts.size();
    const int flags = last ? kDirFlags | O_NOFOLLOW : kWayFlags;
    bool made = false;
    UniqueFd next(::openat(at.get(), name, flags));
    if (!next && errno == ENOENT) {
      if (!make) return std::unexpected(os_error(ENOENT));
      made = ::mkdirat(at.get(), name, 0700) == 0;
      if (!made && errno != EEXIST) return std::unexpected(creating(last_os_error()));
      next.reset(::openat(at.get(), name, made ? kDirFlags | O_NOFOLLOW : flags));
    }
    if (!next) {
      const int err = errno;
      if ((err == ELOOP || err == ENOTDIR) && is_link_at(at.get(), name)) {
        if (last) return fail(fmt::format(fmt::runtime(kBaseDirIsLinkText), display_path(shown)));
        // A directory just made, swapped for a link before it was opened.
        return std::unexpected(creating(os_error(ELOOP)));
      }
      return std::unexpected(creating(os_error(err)));
    }
    if (made) {
      // Made just now: anything in it was put there by whoever moved it to
      // the name meanwhile.
      auto inside = names_in(next.get());
      if (!inside) return std::unexpected(creating(std::move(inside.error())));
      if (!inside->empty()) return fail(fmt::format(fmt::runtime(kReplacedWhileMadeText), display_path(here.string())));
      // The umask may have taken the owner's bits.
      if (::fchmod(next.get(), 0700) != 0) return std::unexpected(creating(last_os_error()));
    }
    at = std::move(next);
  }
  // Whoever owns the base directory can swap what is made in it.
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return std::unexpected(creating(last_os_error()));
  if (!owned_by_user_or_root(st)) return fail(foreign_file(shown.empty() ? "." : shown));
  return at;
}

// Makes `name` inside the base directory held by `base` (with `make`; else
// a missing one fails with ENOENT) and opens it, never through a link; it
// must be the user's own, and one from an earlier run (or made by someone
// else) readable by others is narrowed to owner-only.
Result<UniqueFd> open_made_session_dir(int base, const char* name, const std::string& dir, bool make) {
  if (make && ::mkdirat(base, name, 0700) != 0 && errno != EEXIST) return std::unexpected(creating(last_os_error()));
  UniqueFd fd(::openat(base, name, kDirFlags | O_NOFOLLOW));
  if (!fd) {
    const int err = errno;
    if (!make && err == ENOENT) return std::unexpected(os_error(ENOENT));
    if (err == ELOOP || err == ENOTDIR) {
      if (is_link_at(base, name)) return fail(fmt::format(fmt::runtime(kSessionDirIsLinkText), display_path(dir)));
      return fail(fmt::format(fmt::runtime(kSessionDirNotDirText), display_path(dir)));
    }
    return std::unexpected(creating(os_error(err)));
  }
  auto checked = check_session_dir(fd.get(), dir, kCreatingSessionDirText);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if ((checked->st_mode & 07077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(creating(last_os_error()));
  }
  return fd;
}

// Whether what `fd` holds is still linked into the file system (a removed
// directory is made anew, not used).
bool still_there(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

void hold_owned_dir(const std::string& dir, UniqueFd fd, UniqueFd base) {
  HeldDirs& held = held_dirs();
  std::lock_guard lock(held.mutex);
  held.by_path[held_key(dir)] = HeldDir{std::move(fd), std::move(base)};
}

namespace {

// A copy of the descriptor held for `dir` while it is the session
// directory: still there, and the session not removed from it.
UniqueFd held_session_dir(const std::string& dir) {
  HeldDirs& held = held_dirs();
  std::lock_guard lock(held.mutex);
  auto at = held.by_path.find(held_key(dir));
  if (at == held.by_path.end() || at->second.removed || !still_there(at->second.dir.get())) return UniqueFd();
  return copy_of(at->second.dir.get());
}

}  // namespace

UniqueFd held_owned_dir(const std::string& dir) {
  HeldDirs& held = held_dirs();
  std::lock_guard lock(held.mutex);
  auto at = held.by_path.find(held_key(dir));
  if (at == held.by_path.end()) return UniqueFd();
  return copy_of(at->second.dir.get());
}

void release_owned_dir(const std::string& dir) {
  HeldDirs& held = held_dirs();
  HeldDir gone;
  std::lock_guard lock(held.mutex);
  auto at = held.by_path.find(held_key(dir));
  if (at == held.by_path.end()) return;
  gone = std::move(at->second);
  held.by_path.erase(at);
}

namespace {

// The session directory and its base, made when missing and checked.
struct MadeSessionDir {
  UniqueFd dir;
  UniqueFd base;
};

// With `make`, the directories missing on the way and `.session` itself are
// made; without it a missing one fails with ENOENT and nothing is made.
Result<MadeSessionDir> make_session_dir(const std::string& dir, std::string_view shown, bool make = true) {
  const std::filesystem::path path(held_key(dir));
  const std::filesystem::path shown_path(shown.empty() ? path.string() : std::string(shown));
  const std::string name = path.filename().string();
  auto base = open_base_dir(path.parent_path(), shown_path.parent_path().string(), make);
  if (!base) return std::unexpected(std::move(base.error()));
  auto made = open_made_session_dir(base->get(), name.c_str(), shown_path.string(), make);
  if (!made) return std::unexpected(std::move(made.error()));
  return MadeSessionDir{std::move(*made), std::move(*base)};
}

bool is_missing(const Error& error) {
  const auto* os = error.payload<OsError>();
  return os != nullptr && os->code == ENOENT;
}

// Holds the directory `make_session_dir` gives (made when `make`), or the
// one held already while it is the session directory; nothing when `make`
// is false and it is missing.
Result<std::optional<UniqueFd>> hold_made_session_dir(const std::string& dir, std::string_view shown, bool make) {
  if (UniqueFd held = held_session_dir(dir)) return std::optional<UniqueFd>(std::move(held));
  auto made = make_session_dir(dir, shown, make);
  if (!made && !make && is_missing(made.error())) return std::optional<UniqueFd>();
  if (!made) return std::unexpected(std::move(made.error()));
  UniqueFd copy = copy_of(made->dir.get());
  if (!copy) return std::unexpected(creating(last_os_error()));
  hold_owned_dir(dir, std::move(made->dir), std::move(made->base));
  return std::optional<UniqueFd>(std::move(copy));
}

}  // namespace

Result<UniqueFd> hold_session_dir(const std::string& dir, std::string_view shown) {
  auto held = hold_made_session_dir(dir, shown, true);
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move(**held);
}

Result<std::optional<UniqueFd>> hold_present_session_dir(const std::string& dir, std::string_view shown) {
  return hold_made_session_dir(dir, shown, false);
}

Result<UniqueFd> use_session_dir(const std::string& dir, std::string_view shown) {
  if (UniqueFd held = held_session_dir(dir)) return held;
  auto made = make_session_dir(dir, shown);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::move(made->dir);
}

Result<UniqueFd> open_owned_dir(const std::string& dir, std::string_view context) {
  if (UniqueFd held = held_owned_dir(dir)) return held;
  UniqueFd fd(::open(dir.c_str(), kDirFlags | O_NOFOLLOW));
  if (!fd) return std::unexpected(last_os_error().context(std::string(context)));
  if (auto checked = check_session_dir(fd.get(), dir, context); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return fd;
}

bool OwnName::matches(std::string_view name) const {
  if (exact) return name == prefix;
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

namespace {

// The place of `name` among `own` (the earlier, the sooner it goes), or
// nothing when the program makes no such name.
std::optional<std::size_t> own_place(std::span<const OwnName> own, std::string_view name) {
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (own[i].matches(name)) return i;
  }
  return std::nullopt;
}

// Removes `name` from `dir` as a name, whatever stands there: a file, link,
// FIFO or socket of anyone is unlinked, never opened; a directory goes only
// when it is empty. Whether the name is gone.
bool remove_name(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR || errno == EPERM) {
    // EPERM is what Linux gives for unlink(2) of a directory.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    return errno == ENOENT;
  }
  return false;
}

// One pass over the directory held at `dir`: each of the program's names
// found there goes, in the order of `own`. Whether every one went, and
// whether anything else was found.
struct Pass {
  bool own_all_gone = true;
  bool others = false;
};

Result<Pass> remove_own_names(int dir, std::span<const OwnName> own) {
  auto names = names_in(dir);
  if (!names) {
    // Unlisted, the fixed names still go.
    for (const OwnName& n : own) {
      if (n.exact) (void)remove_name(dir, std::string(n.prefix));
    }
    return std::unexpected(std::move(names.error()));
  }
  std::vector<std::pair<std::size_t, std::string>> ours;
  Pass pass;
  for (std::string& name : *names) {
    if (auto place = own_place(own, name)) {
      ours.emplace_back(*place, std::move(name));
    } else {
      pass.others = true;
    }
  }
  std::stable_sort(ours.begin(), ours.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [place, name] : ours) {
    if (!remove_name(dir, name)) pass.own_all_gone = false;
  }
  return pass;
}

// Whether the name `name` in `base` still names the directory open at `fd`.
bool still_names(int base, const std::string& name, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return ::fstatat(base, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
         S_ISDIR(by_name.st_mode) && by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

}  // namespace

Result<SessionDirRemoval> remove_held_session_dir(const std::string& dir, std::span<const OwnName> own) {
  UniqueFd held;
  UniqueFd base;
  {
    HeldDirs& all = held_dirs();
    std::lock_guard lock(all.mutex);
    auto at = all.by_path.find(held_key(dir));
    if (at == all.by_path.end()) return std::unexpected(os_error(ENOENT));
    held = copy_of(at->second.dir.get());
    if (at->second.base) base = copy_of(at->second.base.get());
    if (!held) return std::unexpected(last_os_error());
    at->second.removed = true;
  }
  // The directory stays held: what is done in it afterwards (a key file
  // removed after the session's files) reaches the directory removed, never
  // one found again by path.
  auto pass = remove_own_names(held.get(), own);
  if (!pass) return std::unexpected(std::move(pass.error()));
  SessionDirRemoval removal{.others_left = pass->others || !pass->own_all_gone};
  if (!base || removal.others_left) return removal;
  // The name goes only while it still names the directory emptied: anything
  // swapped in meanwhile is someone else's, and is left as it is, with the
  // emptied directory where it now is.
  const std::string name = std::filesystem::path(held_key(dir)).filename().string();
  for (int attempt = 0;; ++attempt) {
    if (!still_names(base.get(), name, held.get())) return removal;
    if (::unlinkat(base.get(), name.c_str(), AT_REMOVEDIR) == 0) return removal;
    const int err = errno;
    // Swapped between the look and the removal.
    if (err == ENOENT || err == ENOTDIR) return removal;
    if (err != ENOTEMPTY && err != EEXIST) return std::unexpected(os_error(err));
    if (!still_names(base.get(), name, held.get())) return removal;
    // Made in it since the pass: by another command of the same session (a
    // lock file it takes) or by someone else.
    auto again = remove_own_names(held.get(), own);
    if (!again) return std::unexpected(std::move(again.error()));
    if (again->others || !again->own_all_gone) {
      removal.others_left = true;
      return removal;
    }
    // The program's own names made again as fast as they go: the session
    // is gone all the same, and the directory stays with them.
    if (attempt == 2) return removal;
  }
}

}  // namespace base
