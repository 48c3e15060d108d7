#include "kivo-db/held_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/os_error.h"
#include "base/own_file.h"
#include "kivo-db/library_memory.h"

namespace kivo::db {

namespace {

constexpr const char* kLog = "kivo_db::held_dir";
// The directory no file system has, under which each holder's number names
// its directory to the library.
constexpr std::string_view kHeldRoot = "/.kivo-cli-held";

struct Holder {
  std::weak_ptr<const HeldDir> dir;
  // The latest refusal of the replaced open in the directory, not yet taken.
  std::optional<base::Error> refusal;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Holder> by_id;
  std::uint64_t next_id = 1;
};

// Never destroyed: the library may still make a call at exit.
Registry& registry() {
  static Registry* held = new Registry();
  return *held;
}

// Where kHeldRoot or a path under it leads: the holder (none for the root
// itself, or when no holder has that number or the rest is not one plain
// name), its number, and the name inside its directory (none for the
// directory itself).
struct Target {
  std::shared_ptr<const HeldDir> dir;
  std::uint64_t id = 0;
  const char* name = nullptr;
};

// Nothing when `path` is neither kHeldRoot nor under it: the call goes to
// the file system as the library made it. The root itself is answered here
// too (it exists nowhere), never looked at on the file system.
std::optional<Target> held_target(const char* path) {
  if (std::strncmp(path, kHeldRoot.data(), kHeldRoot.size()) != 0) return std::nullopt;
  const char* rest = path + kHeldRoot.size();
  if (*rest != '\0' && *rest != '/') return std::nullopt;
  Target target;
  if (*rest == '\0') return target;
  const char* digits = rest + 1;
  const char* end = digits + std::strlen(digits);
  std::uint64_t id = 0;
  auto [after, ec] = std::from_chars(digits, end, id);
  if (ec != std::errc() || after == digits) return target;
  if (*after == '/') {
    target.name = after + 1;
    if (*target.name == '\0' || std::strchr(target.name, '/') != nullptr) return target;
  } else if (*after != '\0') {
    return target;
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto at = r.by_id.find(id); at != r.by_id.end()) target.dir = at->second.dir.lock();
  target.id = id;
  return target;
}

// Keeps `refusal` for the error of the library's call that it makes fail.
void keep_refusal(const Target& target, base::Error refusal) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto at = r.by_id.find(target.id); at != r.by_id.end()) at->second.refusal = std::move(refusal);
}

// The file `target` names, by the directory's path as the user knows it.
std::string shown_path(const Target& target) { return fmt::format("{}/{}", target.dir->path(), target.name); }

int failed_with(int err) {
  errno = err;
  return -1;
}

// The library's own calls, for every path not under kHeldRoot. The
// signatures are those the unix VFS calls them with.
using OpenCall = int (*)(const char*, int, int);
using AccessCall = int (*)(const char*, int);
using StatCall = int (*)(const char*, struct stat*);
using UnlinkCall = int (*)(const char*);
using ReadlinkCall = ssize_t (*)(const char*, char*, size_t);
using MkdirCall = int (*)(const char*, mode_t);

struct Originals {
  sqlite3_syscall_ptr open = nullptr;
  sqlite3_syscall_ptr access = nullptr;
  sqlite3_syscall_ptr stat = nullptr;
  sqlite3_syscall_ptr lstat = nullptr;
  sqlite3_syscall_ptr unlink = nullptr;
  sqlite3_syscall_ptr readlink = nullptr;
  sqlite3_syscall_ptr mkdir = nullptr;
  sqlite3_syscall_ptr rmdir = nullptr;
};
Originals g_original;

template <class Call>
Call original(sqlite3_syscall_ptr p) {
  return reinterpret_cast<Call>(p);
}

int held_open(const char* path, int flags, int mode) {
  auto target = held_target(path);
  if (!target) return original<OpenCall>(g_original.open)(path, flags, mode);
  if (target->dir == nullptr) return failed_with(ENOENT);
  if (target->name == nullptr) {
    // The directory itself, opened to sync it: a copy of the descriptor.
    if ((flags & (O_CREAT | O_ACCMODE)) != O_RDONLY) return failed_with(EISDIR);
    return ::fcntl(target->dir->fd(), (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
  }
  // Only a regular file of the user's with no other name (the library
  // writes each of its files in place), never reached through a link and
  // never waited on (a FIFO at the name); what is opened is looked at again
  // through its descriptor.
  const std::string shown = shown_path(*target);
  auto opened = base::open_own_file_at(target->dir->fd(), target->name, flags, static_cast<unsigned>(mode), shown,
                                       base::OtherLinks::Refused);
  if (opened) return opened->release();
  if (opened.error().is<base::OwnFileRefusal>()) {
    keep_refusal(*target, base::naming_link(std::move(opened.error()), "Database file", shown));
    return failed_with(EACCES);
  }
  const auto* os = opened.error().find<base::OsError>();
  return failed_with(os != nullptr ? os->code : EIO);
}

int held_access(const char* path, int mode) {
  auto target = held_target(path);
  if (!target) return original<AccessCall>(g_original.access)(path, mode);
  if (target->dir == nullptr) return failed_with(ENOENT);
  if (target->name == nullptr) return ::faccessat(target->dir->fd(), ".", mode, 0);
  return ::faccessat(target->dir->fd(), target->name, mode, AT_SYMLINK_NOFOLLOW);
}

// stat and lstat alike: what stands at the name, a link never followed.
int held_stat_at(const Target& target, struct stat* st) {
  if (target.dir == nullptr) return failed_with(ENOENT);
  if (target.name == nullptr) return ::fstat(target.dir->fd(), st);
  return ::fstatat(target.dir->fd(), target.name, st, AT_SYMLINK_NOFOLLOW);
}

int held_stat(const char* path, struct stat* st) {
  auto target = held_target(path);
  if (!target) return original<StatCall>(g_original.stat)(path, st);
  return held_stat_at(*target, st);
}

int held_lstat(const char* path, struct stat* st) {
  auto target = held_target(path);
  if (!target) return original<StatCall>(g_original.lstat)(path, st);
  return held_stat_at(*target, st);
}

int held_unlink(const char* path) {
  auto target = held_target(path);
  if (!target) return original<UnlinkCall>(g_original.unlink)(path);
  if (target->dir == nullptr) return failed_with(ENOENT);
  if (target->name == nullptr) return failed_with(EISDIR);
  if (::unlinkat(target->dir->fd(), target->name, 0) == 0) return 0;
  const int err = errno;
  // A directory at one of the library's names (it removes a write-ahead
  // log it finds beside an empty database, and its journals) is not its
  // file: that is why its call fails.
  if (err == EISDIR || err == EPERM) {
    struct stat st {};
    if (::fstatat(target->dir->fd(), target->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      keep_refusal(*target, base::not_a_regular_file(shown_path(*target)));
    }
  }
  return failed_with(err);
}

// The library reads a link at the database's name to open what it points
// to: inside the held directory that is refused, as the open itself refuses
// a link.
ssize_t held_readlink(const char* path, char* buf, size_t size) {
  auto target = held_target(path);
  if (!target) return original<ReadlinkCall>(g_original.readlink)(path, buf, size);
  if (target->dir == nullptr) return failed_with(ENOENT);
  return failed_with(target->name == nullptr ? EINVAL : ELOOP);
}

int held_mkdir(const char* path, mode_t mode) {
  auto target = held_target(path);
  if (!target) return original<MkdirCall>(g_original.mkdir)(path, mode);
  if (target->dir == nullptr) return failed_with(ENOENT);
  if (target->name == nullptr) return failed_with(EEXIST);
  return ::mkdirat(target->dir->fd(), target->name, mode);
}

int held_rmdir(const char* path) {
  auto target = held_target(path);
  if (!target) return original<UnlinkCall>(g_original.rmdir)(path);
  if (target->dir == nullptr) return failed_with(ENOENT);
  if (target->name == nullptr) return failed_with(EBUSY);
  return ::unlinkat(target->dir->fd(), target->name, AT_REMOVEDIR);
}

struct Replacement {
  const char* name;
  sqlite3_syscall_ptr call;
  sqlite3_syscall_ptr* original;
  // Whether every unix VFS makes this call; the others exist only in some
  // builds, and a build without them never makes them.
  bool required;
};

const Replacement kReplacements[] = {
    {"open", reinterpret_cast<sqlite3_syscall_ptr>(&held_open), &g_original.open, true},
    {"access", reinterpret_cast<sqlite3_syscall_ptr>(&held_access), &g_original.access, true},
    {"stat", reinterpret_cast<sqlite3_syscall_ptr>(&held_stat), &g_original.stat, true},
    {"unlink", reinterpret_cast<sqlite3_syscall_ptr>(&held_unlink), &g_original.unlink, true},
    {"lstat", reinterpret_cast<sqlite3_syscall_ptr>(&held_lstat), &g_original.lstat, false},
    {"readlink", reinterpret_cast<sqlite3_syscall_ptr>(&held_readlink), &g_original.readlink, false},
    {"mkdir", reinterpret_cast<sqlite3_syscall_ptr>(&held_mkdir), &g_original.mkdir, false},
    {"rmdir", reinterpret_cast<sqlite3_syscall_ptr>(&held_rmdir), &g_original.rmdir, false},
};

std::mutex g_route_mutex;
bool g_routed = false;

}  // namespace

base::Result<void> route_held_dir_calls() {
  std::lock_guard lock(g_route_mutex);
  if (g_routed) return {};
  // Finding the VFS starts the library, after which its memory can no longer
  // be set to be wiped: that comes first.
  if (auto wiping = wipe_freed_memory(); !wiping) return wiping;
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr || vfs->xGetSystemCall == nullptr) {
    return base::fail("The database library does not let its file calls be replaced");
  }
  // Each call is looked up before any is replaced: all of them are, or none.
  for (const Replacement& r : kReplacements) {
    sqlite3_syscall_ptr current = vfs->xGetSystemCall(vfs, r.name);
    if (current == nullptr && r.required) {
      return base::fail(fmt::format("The database library does not let its call \"{}\" be replaced", r.name));
    }
    *r.original = current;
  }
  for (const Replacement& r : kReplacements) {
    if (*r.original == nullptr) continue;
    if (vfs->xSetSystemCall(vfs, r.name, r.call) != SQLITE_OK) {
      // Back to the library's own calls, as before.
      for (const Replacement& back : kReplacements) {
        if (*back.original != nullptr) (void)vfs->xSetSystemCall(vfs, back.name, *back.original);
      }
      return base::fail(fmt::format("The database library does not let its call \"{}\" be replaced", r.name));
    }
  }
  g_routed = true;
  return {};
}

HeldDir::HeldDir(base::UniqueFd dir, std::string path, std::uint64_t id, bool routed)
    : dir_(std::move(dir)), path_(std::move(path)), id_(id), routed_(routed) {}

std::shared_ptr<const HeldDir> HeldDir::hold(base::UniqueFd dir, std::string path) {
  auto routed = route_held_dir_calls();
  if (!routed) LOG_DEBUG(kLog, "The database cannot be reached through its directory: {}", routed.error().message());
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::shared_ptr<const HeldDir> held(new HeldDir(std::move(dir), std::move(path), r.next_id++, routed.has_value()));
  r.by_id.emplace(held->id_, Holder{held, std::nullopt});
  return held;
}

HeldDir::~HeldDir() {
  // No call finds the number any more before the descriptor is closed; a
  // call under way holds its own reference.
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.by_id.erase(id_);
}

std::optional<std::string> HeldDir::library_path(std::string_view name) const {
  if (!routed_) return std::nullopt;
  return fmt::format("{}/{}/{}", kHeldRoot, id_, name);
}

std::optional<base::Error> take_held_refusal(std::string_view library_path) {
  const std::string path(library_path);
  auto target = held_target(path.c_str());
  if (!target || target->dir == nullptr) return std::nullopt;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto at = r.by_id.find(target->id);
  if (at == r.by_id.end()) return std::nullopt;
  return std::exchange(at->second.refusal, std::nullopt);
}

bool may_follow_held_refusal(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_NOTADB;
}

}  // namespace kivo::db
