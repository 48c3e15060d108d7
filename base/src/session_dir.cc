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

#include "base/dir_access.h"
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

// The key a directory is held by: its path as given, trailing slashes
// aside. Nothing else is folded: "a/link/../b" is walked through the link,
// as the kernel resolves it, and is not "a/b".
std::string held_key(const std::string& dir) {
  std::string key = dir;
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

// The refusal of a session directory that another user can write.
Error untrusted_dir_refusal(const std::string& shown) {
  return Error(fmt::format(fmt::runtime(kSessionDirWritableText), display_path(shown)));
}

// What becomes of a session directory that another user can write.
enum class OthersWriting {
  // Refused: nothing in it is the program's to trust.
  Refused,
  // Closed to them, for the forced logout that removes it.
  ClosedToThem,
};

// Whether `name` inside `dir` is a symbolic link, looked at without
// following it: an open with O_NOFOLLOW|O_DIRECTORY of a link fails with
// ENOTDIR or ELOOP, whichever the kernel picks, so the name itself decides.
bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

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

// How often the walk to the base directory meets a directory it has just
// made already filled before it is refused.
constexpr int kFilledWhileMadeLimit = 3;

// Opens the directory `base_dir` names, walking it part by part from `/` as
// it is spelled, each part resolved from the directory before it
// (`walk_checking_way`): every directory on the way, the base directory
// included, must be the user's or root's and must not be writable by another
// user, and a link on the way is followed by the walk itself, its target's
// way checked too. Each directory already there on the way is opened for
// search alone (O_PATH), as resolving the path by name would: a home below a
// directory the user may search but not list works. With `make`, each
// missing one is made (0700, whatever the umask) inside the one above it,
// which passed, and opened from it for reading without following a link; it
// must still be empty then, and is narrowed through that descriptor. One
// that is not empty is left as it is and the walk starts again from the top,
// passing it through as a directory already there; the third time a walk
// meets one it is refused. Without `make` a missing one fails with ENOENT
// and nothing is made. The base directory itself is never reached through a
// link and is opened for reading.
Result<UniqueFd> open_base_dir(const std::filesystem::path& base_dir, const std::string& shown, bool make) {
  const std::string& named = shown.empty() ? std::string(".") : shown;
  for (int met = 1;; ++met) {
    auto walked = walk_checking_way(base_dir.string(), WayWalk{.make = make, .follow_last = false, .shown = named});
    if (walked) return std::move(*walked);
    Error& error = walked.error();
    if (const auto* filled = error.payload<FilledWhileMade>()) {
      if (met < kFilledWhileMadeLimit) continue;
      return fail(fmt::format(fmt::runtime(kReplacedWhileMadeText), display_path(filled->path)));
    }
    if (error.is<LastPartIsLink>()) return fail(fmt::format(fmt::runtime(kBaseDirIsLinkText), display_path(shown)));
    const auto* os = error.payload<OsError>();
    if (os == nullptr || (!make && os->code == ENOENT)) return std::unexpected(std::move(error));
    return std::unexpected(creating(std::move(error)));
  }
}

// Makes `name` inside the base directory held by `base` (with `make`; else
// a missing one fails with ENOENT) and opens it, never through a link; it
// must be the user's own, and one from an earlier run (or made by someone
// else) readable by others is narrowed to owner-only. One that another user
// can write is refused before anything is done in it, or closed to others
// as `others` says, and then said untrusted.
Result<SessionDirToRemove> open_made_session_dir(int base, const char* name, const std::string& dir, bool make,
                                                 OthersWriting others) {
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
  // Sticky or not: in a sticky one she cannot touch the user's names, but
  // she can still make new ones, at the names the program reads.
  auto writable = others_can_make_names(fd.get(), *checked);
  if (!writable) return std::unexpected(creating(std::move(writable.error())));
  if (*writable) {
    // She may have put anything in it, so it is not narrowed and used: she
    // could keep her files there open, or their locks held, for ever.
    if (others == OthersWriting::Refused) return std::unexpected(untrusted_dir_refusal(dir));
    if (auto closed = close_dir_to_others(fd.get()); !closed) {
      return std::unexpected(creating(std::move(closed.error())));
    }
    return SessionDirToRemove{std::move(fd), true};
  }
  if ((checked->st_mode & 07077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected(creating(last_os_error()));
  }
  return SessionDirToRemove{std::move(fd), false};
}

}  // namespace

std::string with_session_way_out(std::string_view refusal) {
  return fmt::format("{}; {}", refusal, kSessionWayOutText);
}

bool is_held_session_dir(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  HeldDirs& held = held_dirs();
  std::lock_guard lock(held.mutex);
  for (const auto& [path, dir] : held.by_path) {
    struct stat held_st {};
    if (::fstat(dir.dir.get(), &held_st) == 0 && held_st.st_dev == st.st_dev && held_st.st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

std::string refusal_in_dir(int dir, std::string_view refusal) {
  return is_held_session_dir(dir) ? with_session_way_out(refusal) : std::string(refusal);
}

bool still_there(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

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
  // Another user could write it (closed to others since).
  bool untrusted = false;
};

// With `make`, the directories missing on the way and `.session` itself are
// made; without it a missing one fails with ENOENT and nothing is made.
Result<MadeSessionDir> make_session_dir(const std::string& dir, std::string_view shown, bool make = true,
                                        OthersWriting others = OthersWriting::Refused) {
  const std::filesystem::path path(held_key(dir));
  const std::filesystem::path shown_path(shown.empty() ? path.string() : std::string(shown));
  const std::string name = path.filename().string();
  auto base = open_base_dir(path.parent_path(), shown_path.parent_path().string(), make);
  if (!base) return std::unexpected(std::move(base.error()));
  auto made = open_made_session_dir(base->get(), name.c_str(), shown_path.string(), make, others);
  if (!made) return std::unexpected(std::move(made.error()));
  return MadeSessionDir{std::move(made->dir), std::move(*base), made->untrusted};
}

bool is_missing(const Error& error) {
  const auto* os = error.payload<OsError>();
  return os != nullptr && os->code == ENOENT;
}

// Holds the directory `make_session_dir` gives (made when `make`), or the
// one held already while it is the session directory (checked when it was
// held); nothing when `make` is false and it is missing.
Result<std::optional<SessionDirToRemove>> hold_made_session_dir(const std::string& dir, std::string_view shown,
                                                                bool make,
                                                                OthersWriting others = OthersWriting::Refused) {
  if (UniqueFd held = held_session_dir(dir)) return SessionDirToRemove{std::move(held), false};
  auto made = make_session_dir(dir, shown, make, others);
  if (!made && !make && is_missing(made.error())) return std::optional<SessionDirToRemove>();
  if (!made) return std::unexpected(std::move(made.error()));
  UniqueFd copy = copy_of(made->dir.get());
  if (!copy) return std::unexpected(creating(last_os_error()));
  hold_owned_dir(dir, std::move(made->dir), std::move(made->base));
  return SessionDirToRemove{std::move(copy), made->untrusted};
}

}  // namespace

Result<UniqueFd> hold_session_dir(const std::string& dir, std::string_view shown) {
  auto held = hold_made_session_dir(dir, shown, true);
  if (!held) return std::unexpected(std::move(held.error()));
  return std::move((*held)->dir);
}

Result<std::optional<UniqueFd>> hold_present_session_dir(const std::string& dir, std::string_view shown) {
  auto held = hold_made_session_dir(dir, shown, false);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move((*held)->dir));
}

Result<std::optional<SessionDirToRemove>> hold_session_dir_to_remove(const std::string& dir, std::string_view shown) {
  return hold_made_session_dir(dir, shown, false, OthersWriting::ClosedToThem);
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
  auto checked = check_session_dir(fd.get(), dir, context);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto writable = others_can_make_names(fd.get(), *checked);
  if (!writable) return std::unexpected(std::move(writable.error()).context(std::string(context)));
  if (*writable) return std::unexpected(untrusted_dir_refusal(dir));
  return fd;
}

bool OwnName::matches(std::string_view entry) const { return form != nullptr ? form(entry) : entry == name; }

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
// when it is empty. 0 when the name is gone, else why it stays (ENOTEMPTY
// for a directory with entries).
int remove_name(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  const int err = errno;
  // Linux gives EISDIR for a directory; EPERM comes from an immutable or
  // append-only entry (a directory among them) or from another user's entry
  // in a sticky directory, EACCES and EROFS from the directory itself.
  if (err == EISDIR || err == EPERM) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : err;
    if (S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
      return errno == EEXIST ? ENOTEMPTY : errno;
    }
  }
  return err;
}

// A copy of the descriptors held for `dir`, the directory's and its base's
// (none when it was held without one).
struct HeldCopy {
  UniqueFd dir;
  UniqueFd base;
};

// With `removing`, the directory is no longer given as the session
// directory from then on.
Result<HeldCopy> copy_held(const std::string& dir, bool removing) {
  HeldDirs& all = held_dirs();
  std::lock_guard lock(all.mutex);
  auto at = all.by_path.find(held_key(dir));
  if (at == all.by_path.end()) return std::unexpected(os_error(ENOENT));
  HeldCopy copy{copy_of(at->second.dir.get()), {}};
  if (!copy.dir) return std::unexpected(last_os_error());
  if (at->second.base) {
    copy.base = copy_of(at->second.base.get());
    if (!copy.base) return std::unexpected(last_os_error());
  }
  if (removing) at->second.removed = true;
  return copy;
}

// Whether the name `name` in `base` still names the directory open at `fd`.
bool still_names(int base, const std::string& name, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return ::fstatat(base, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
         S_ISDIR(by_name.st_mode) && by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

}  // namespace

Result<RemovalPass> remove_own_names(const std::string& dir, std::span<const OwnName> own, std::size_t removable) {
  auto held = copy_held(dir, true);
  if (!held) return std::unexpected(std::move(held.error()));
  const int fd = held->dir.get();
  removable = std::min(removable, own.size());
  RemovalPass pass;
  // The place of the first name that stayed: no guarded name after it goes.
  std::size_t first_left = own.size();
  const auto take = [&](std::size_t place, const std::string& name) {
    if (place >= removable) return;
    if (own[place].guarded && first_left < place) {
      pass.guarded_kept = true;
      return;
    }
    if (const int err = remove_name(fd, name); err != 0) {
      pass.own_left.push_back(NameLeft{name, err});
      first_left = std::min(first_left, place);
    }
  };
  auto names = names_in(fd);
  if (!names) {
    // Unlisted, the exact names still go.
    for (std::size_t place = 0; place < own.size(); ++place) {
      if (own[place].form == nullptr) take(place, std::string(own[place].name));
    }
    return std::unexpected(std::move(names.error()));
  }
  std::vector<std::pair<std::size_t, std::string>> ours;
  for (std::string& name : *names) {
    if (auto place = own_place(own, name)) {
      ours.emplace_back(*place, std::move(name));
    } else {
      pass.others = true;
    }
  }
  std::stable_sort(ours.begin(), ours.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [place, name] : ours) take(place, name);
  return pass;
}

Result<DirNameRemoval> remove_held_dir_name(const std::string& dir) {
  auto held = copy_held(dir, false);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!held->base) return DirNameRemoval::NoBase;
  // The name goes only while it still names the directory held: anything
  // swapped in meanwhile is someone else's, and is left as it is, with the
  // held directory where it now is.
  const std::string name = std::filesystem::path(held_key(dir)).filename().string();
  const int base = held->base.get();
  if (!still_names(base, name, held->dir.get())) return DirNameRemoval::Swapped;
  if (::unlinkat(base, name.c_str(), AT_REMOVEDIR) == 0) return DirNameRemoval::Removed;
  const int err = errno;
  // Swapped between the look and the removal.
  if (err == ENOENT || err == ENOTDIR) return DirNameRemoval::Swapped;
  if (err == ENOTEMPTY || err == EEXIST) {
    return still_names(base, name, held->dir.get()) ? DirNameRemoval::NotEmpty : DirNameRemoval::Swapped;
  }
  return std::unexpected(os_error(err));
}

}  // namespace base
