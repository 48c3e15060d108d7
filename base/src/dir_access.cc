#include "base/dir_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/os_error.h"
#include "base/own_file.h"
#include "base/proc_fd.h"

namespace base {

namespace {

// A buffer for a reentrant passwd or group lookup: sized as the system
// advises (`size_name`), grown while the lookup says it is too small.
template <typename Lookup>
int look_up(int size_name, Lookup lookup) {
  const long advised = ::sysconf(size_name);
  std::vector<char> buffer(advised > 0 ? static_cast<std::size_t>(advised) : 1024);
  for (;;) {
    const int err = lookup(buffer.data(), buffer.size());
    if (err != ERANGE || buffer.size() >= (std::size_t(1) << 24)) return err;
    buffer.resize(buffer.size() * 2);
  }
}

// The enumerations of the passwd and group databases are one per process
// each (setpwent, getpwent_r and endpwent share its position; so do their
// group kin), and the answers they give are kept: one reader at a time.
std::mutex& own_group_lookup() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Reads a database through to its end with `get` (`getgrent_r`,
// `getpwent_r`), its buffers sized from `size_name`, each entry handed to
// `keep` while the buffer that holds it lives; false when it cannot be read
// through. The caller opens and closes the enumeration.
template <class Entry, class Get, class Keep>
bool read_through(int size_name, Get get, Keep keep) {
  int err = 0;
  for (;;) {
    Entry record{};
    Entry* entry = nullptr;
    err = look_up(size_name, [&](char* buffer, std::size_t size) {
      const int got = get(&record, buffer, size, &entry);
      if (got == 0 && entry != nullptr) keep(*entry);
      return got;
    });
    if (err != 0 || entry == nullptr) break;
  }
  // ENOENT is the end of the database.
  return err == 0 || err == ENOENT;
}

// The entries of the group database with `gid`, read through to its end;
// nullopt when it cannot be.
std::optional<std::vector<GroupEntry>> group_entries_of(gid_t gid) {
  std::vector<GroupEntry> entries;
  ::setgrent();
  const bool read = read_through<struct group>(_SC_GETGR_R_SIZE_MAX, ::getgrent_r, [&](const struct group& entry) {
    if (entry.gr_gid != gid) return;
    GroupEntry& kept = entries.emplace_back(GroupEntry{entry.gr_gid, {}});
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
      kept.members.emplace_back(*member);
    }
  });
  ::endgrent();
  if (!read) return std::nullopt;
  return entries;
}

// The entries of the passwd database with `gid` for their primary group,
// read through to its end; nullopt when it cannot be.
std::optional<std::vector<PasswdEntry>> passwd_entries_of(gid_t gid) {
  std::vector<PasswdEntry> entries;
  ::setpwent();
  const bool read = read_through<struct passwd>(_SC_GETPW_R_SIZE_MAX, ::getpwent_r, [&](const struct passwd& entry) {
    if (entry.pw_gid == gid) entries.push_back(PasswdEntry{entry.pw_name, entry.pw_uid, entry.pw_gid});
  });
  ::endpwent();
  if (!read) return std::nullopt;
  return entries;
}

// `is_users_own_group` as the databases say it now.
bool look_up_users_own_group(gid_t gid) {
  const uid_t uid = ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  PasswdEntry user{};
  const int err = look_up(_SC_GETPW_R_SIZE_MAX, [&](char* buffer, std::size_t size) {
    const int looked = ::getpwuid_r(uid, &pw, buffer, size, &found);
    if (looked == 0 && found != nullptr) user = PasswdEntry{found->pw_name, found->pw_uid, found->pw_gid};
    return looked;
  });
  if (err != 0 || found == nullptr) return false;
  // Only the user's primary group can be the user's own: the databases are
  // read for no other.
  if (user.gid != gid) return false;
  return is_own_group_in(gid, user, group_entries_of(gid), passwd_entries_of(gid));
}

}  // namespace

bool is_own_group_in(gid_t gid, const PasswdEntry& user, const std::optional<std::vector<GroupEntry>>& groups,
                     const std::optional<std::vector<PasswdEntry>>& users) {
  if (user.gid != gid || !groups || !users) return false;
  for (const GroupEntry& group : *groups) {
    if (group.gid != gid) continue;
    for (const std::string& member : group.members) {
      if (member != user.name) return false;
    }
  }
  // A group entry lists only its supplementary members: a user whose
  // primary group it is too shares it all the same.
  for (const PasswdEntry& other : *users) {
    if (other.gid == gid && other.uid != user.uid) return false;
  }
  return true;
}

bool is_users_own_group(gid_t gid) {
  // Every directory on every way a command walks may ask: the databases
  // are read for the first, and the answer stands for the command.
  static auto* answers = new std::map<gid_t, bool>();
  std::lock_guard lock(own_group_lookup());
  if (const auto known = answers->find(gid); known != answers->end()) return known->second;
  const bool own = look_up_users_own_group(gid);
  answers->emplace(gid, own);
  return own;
}

namespace {

// The access ACL's extended attribute, in the kernel's format
// (include/uapi/linux/posix_acl_xattr.h): a little-endian header of the
// version (2), then entries of a 16-bit tag, 16-bit permissions and a 32-bit
// id.
constexpr const char* kAccessAclName = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeaderSize = 4;
constexpr std::size_t kAclEntrySize = 8;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;
constexpr std::uint16_t kAclRead = 0x04;

std::uint32_t little_endian(const unsigned char* at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

// Reads the attribute `name` of what `read` names into `into`, grown as
// needed: its size, or the errno of the failure.
template <typename Read>
std::expected<std::size_t, int> read_attribute(std::vector<unsigned char>& into, Read read) {
  for (;;) {
    const ssize_t got = read(into.data(), into.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != ERANGE) return std::unexpected(errno);
    // Grown meanwhile: ask its size.
    const ssize_t size = read(nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    into.resize(static_cast<std::size_t>(size) + kAclEntrySize);
  }
}

// The access ACL of what `fd` holds, as stored; empty when it has none.
Result<std::vector<unsigned char>> access_acl_of(int fd) {
  std::vector<unsigned char> acl(kAclHeaderSize + 16 * kAclEntrySize);
  auto got = read_attribute(acl, [&](void* at, std::size_t size) { return ::fgetxattr(fd, kAccessAclName, at, size); });
  if (!got && got.error() == EBADF) {
    // An O_PATH descriptor reads no attribute itself: /proc names it as
    // the very directory it holds.
    const std::string proc = proc_path_of(fd);
    got = read_attribute(
        acl, [&](void* at, std::size_t size) { return ::getxattr(proc.c_str(), kAccessAclName, at, size); });
    if (!got && got.error() == ENOENT) {
      // No /proc to name it: the directory itself opened for reading, when
      // the user may.
      UniqueFd reading(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!reading) return std::unexpected(last_os_error());
      got = read_attribute(
          acl, [&](void* at, std::size_t size) { return ::fgetxattr(reading.get(), kAccessAclName, at, size); });
    }
  }
  if (!got && (got.error() == ENODATA || got.error() == ENOTSUP)) return std::vector<unsigned char>();
  if (!got) return std::unexpected(os_error(got.error()));
  acl.resize(*got);
  return acl;
}

// An entry of an access ACL as the kernel stores it.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

// The entries of the access ACL of what `fd` holds, and its mask (all
// permissions when it has none); no entries when it has no ACL. A stored
// ACL that does not parse is EINVAL.
struct AccessAcl {
  std::vector<AclEntry> entries;
  std::uint16_t mask = 07;
};

Result<AccessAcl> access_acl_entries(int fd) {
  auto acl = access_acl_of(fd);
  if (!acl) return std::unexpected(std::move(acl.error()));
  AccessAcl read;
  if (acl->empty()) return read;
  if (acl->size() < kAclHeaderSize || (acl->size() - kAclHeaderSize) % kAclEntrySize != 0 ||
      little_endian(acl->data(), 4) != kAclVersion) {
    return std::unexpected(os_error(EINVAL));
  }
  for (std::size_t at = kAclHeaderSize; at < acl->size(); at += kAclEntrySize) {
    const unsigned char* entry = acl->data() + at;
    const AclEntry one{static_cast<std::uint16_t>(little_endian(entry, 2)),
                       static_cast<std::uint16_t>(little_endian(entry + 2, 2)), little_endian(entry + 4, 4)};
    if (one.tag == kAclMask) read.mask = one.perm;
    read.entries.push_back(one);
  }
  return read;
}

// Whether a user other than the user and root can write the directory open
// at `fd` by its permissions alone, the sticky bit aside.
Result<bool> others_may_write(int fd, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  // The group bits are the ACL's mask when it has one: without write there,
  // no entry of it grants write.
  if ((st.st_mode & S_IWGRP) == 0) return false;
  auto acl = access_acl_entries(fd);
  if (!acl) return std::unexpected(std::move(acl.error()));
  if (acl->entries.empty()) return !is_users_own_group(st.st_gid);
  if ((acl->mask & kAclWrite) == 0) return false;
  for (const AclEntry& entry : acl->entries) {
    if ((entry.perm & kAclWrite) == 0) continue;
    // Root can write any directory already: an entry of its own gives nobody more.
    if (entry.tag == kAclUser && entry.id != ::geteuid() && entry.id != 0) return true;
    if (entry.tag == kAclGroupObj && !is_users_own_group(st.st_gid)) return true;
    if (entry.tag == kAclGroup && !is_users_own_group(static_cast<gid_t>(entry.id))) return true;
  }
  return false;
}

}  // namespace

Result<bool> writable_by_others(int fd, const struct stat& st) {
  if ((st.st_mode & S_ISVTX) != 0) return false;
  return others_may_write(fd, st);
}

Result<bool> others_can_make_names(int fd, const struct stat& st) { return others_may_write(fd, st); }

Result<bool> readable_by_others(int fd, const struct stat& st) {
  if ((st.st_mode & 077) != 0) return true;
  auto acl = access_acl_entries(fd);
  if (!acl) return std::unexpected(std::move(acl.error()));
  for (const AclEntry& entry : acl->entries) {
    if ((entry.perm & kAclRead) == 0) continue;
    if (entry.tag == kAclUser && entry.id != ::geteuid()) return true;
    if (entry.tag == kAclGroupObj || entry.tag == kAclGroup) return true;
  }
  return false;
}

Result<void> close_dir_to_others(int fd) {
  // The mode first: it makes the ACL's mask grant nothing. The ACL removed
  // first would leave its mask's bits to the owning group for a moment.
  if (::fchmod(fd, 0700) != 0) return std::unexpected(last_os_error());
  if (::fremovexattr(fd, kAccessAclName) != 0 && errno != ENODATA && errno != ENOTSUP) {
    return std::unexpected(last_os_error());
  }
  return {};
}

Result<void> check_dir_access(int fd, const struct stat& st, std::string_view shown) {
  if (!owned_by_user_or_root(st)) return fail(foreign_file(shown));
  auto writable = writable_by_others(fd, st);
  if (!writable) return std::unexpected(std::move(writable.error()));
  if (*writable) return fail(fmt::format(fmt::runtime(kBaseDirWritableText), display_path(shown)));
  return {};
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A directory on the way, only passed through: search permission is enough.
// Not following a link lets the walk look at the link itself.
constexpr int kWayFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// A part of the path still to walk: spelled in the path as given (made when
// missing, with `make`), or from a link's target (never made).
struct Part {
  std::string name;
  bool spelled = true;
};

// The parts of `path` after its root, empty ones (a doubled or trailing
// slash) aside.
std::vector<std::string> parts_of(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// Whether the directory open at `fd` holds any entry.
Result<bool> holds_entries(int fd) {
  UniqueFd reading(::openat(fd, ".", kDirFlags));
  if (!reading) return std::unexpected(last_os_error());
  DIR* stream = ::fdopendir(reading.get());
  if (stream == nullptr) return std::unexpected(last_os_error());
  (void)reading.release();  // The stream owns it now.
  bool any = false;
  errno = 0;
  while (const struct dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return std::unexpected(os_error(err));
  return any;
}

// `/`, opened for search and checked.
Result<UniqueFd> open_root() {
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return std::unexpected(last_os_error());
  auto checked = check_dir_access(root.get(), st, "/");
  if (!checked) return std::unexpected(std::move(checked.error()));
  return root;
}

// The target of the link held (O_PATH|O_NOFOLLOW) at `fd`.
Result<std::string> target_of(int fd, const struct stat& st) {
  std::vector<char> target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256);
  for (;;) {
    const ssize_t got = ::readlinkat(fd, "", target.data(), target.size());
    if (got < 0) return std::unexpected(last_os_error());
    if (static_cast<std::size_t>(got) < target.size()) return std::string(target.data(), static_cast<std::size_t>(got));
    target.resize(target.size() * 2);
  }
}

}  // namespace

Result<UniqueFd> walk_checking_way(const std::string& path, const WayWalk& how) {
  std::filesystem::path whole(path);
  if (!whole.is_absolute()) {
    // The current directory's own way is checked as well: walked from `/`
    // by the path the kernel gives for it.
    std::error_code ec;
    const std::filesystem::path current = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    whole = current / whole;
  }
  std::deque<Part> rest;
  for (std::string& name : parts_of(whole)) rest.push_back(Part{std::move(name), true});
  auto root = open_root();
  if (!root) return std::unexpected(std::move(root.error()));
  UniqueFd at = std::move(*root);
  // Where `at` is, as resolved: links are followed here, never by the
  // kernel, so `..` is the last part dropped.
  std::filesystem::path here("/");
  int links = 0;
  // Whether `at` was opened for reading (a directory just made) or for
  // search alone.
  bool readable = false;
  while (!rest.empty()) {
    const Part part = std::move(rest.front());
    rest.pop_front();
    const bool last = rest.empty();
    const char* name = part.name.c_str();
    const bool dots = part.name == "." || part.name == "..";
    std::filesystem::path there = here;
    if (part.name == "..") {
      there = here.has_relative_path() ? here.parent_path() : here;
    } else if (part.name != ".") {
      there /= part.name;
    }
    bool made = false;
    UniqueFd next(::openat(at.get(), name, kWayFlags));
    if (!next && errno == ENOENT && how.make && part.spelled && !dots) {
      made = ::mkdirat(at.get(), name, 0700) == 0;
      if (!made && errno != EEXIST) return std::unexpected(last_os_error());
      // A directory just made is opened for reading, never through a link
      // (swapped for one before it was opened: ELOOP or ENOTDIR).
      next.reset(::openat(at.get(), name, made ? kDirFlags | O_NOFOLLOW : kWayFlags));
      if (!next && made && (errno == ELOOP || errno == ENOTDIR)) {
        const int err = errno;
        struct stat swapped {};
        if (::fstatat(at.get(), name, &swapped, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(swapped.st_mode)) {
          return std::unexpected(os_error(err));
        }
        if (last && !how.follow_last) return fail_of(LastPartIsLink{}, there.string());
        return std::unexpected(os_error(ELOOP));
      }
    }
    if (!next) return std::unexpected(last_os_error());
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return std::unexpected(last_os_error());
    if (S_ISLNK(st.st_mode)) {
      if (last && !how.follow_last) return fail_of(LastPartIsLink{}, there.string());
      // Whoever owns the link can point it anywhere.
      if (!owned_by_user_or_root(st)) return fail(foreign_file(there.string()));
      if (++links > kWayLinkLimit) return std::unexpected(os_error(ELOOP));
      auto target = target_of(next.get(), st);
      if (!target) return std::unexpected(std::move(target.error()));
      const std::filesystem::path leads(*target);
      std::vector<std::string> parts = parts_of(leads);
      for (auto name_at = parts.rbegin(); name_at != parts.rend(); ++name_at) {
        rest.push_front(Part{std::move(*name_at), false});
      }
      if (leads.is_absolute()) {
        auto from_root = open_root();
        if (!from_root) return std::unexpected(std::move(from_root.error()));
        at = std::move(*from_root);
        here = "/";
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
    const std::string shown = last && !how.shown.empty() ? std::string(how.shown) : there.string();
    auto checked = check_dir_access(next.get(), st, shown);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (made) {
      // Made just now: anything in it was put there meanwhile, by another
      // command of the program making the next directory of the way, or by
      // whoever moved something else to its name. Either way it is not
      // narrowed here.
      auto filled = holds_entries(next.get());
      if (!filled) return std::unexpected(std::move(filled.error()));
      if (*filled) return fail_of(FilledWhileMade{there.string()}, there.string());
      // The umask may have taken the owner's bits.
      if (::fchmod(next.get(), 0700) != 0) return std::unexpected(last_os_error());
    }
    at = std::move(next);
    readable = made;
    here = std::move(there);
  }
  if (readable) return at;
  // The same directory, opened for reading.
  UniqueFd reading(::openat(at.get(), ".", kDirFlags));
  if (!reading) return std::unexpected(last_os_error());
  return reading;
}

Result<UniqueFd> open_dir_checking_way(const std::string& path, std::string_view shown) {
  return walk_checking_way(path, WayWalk{.make = false, .follow_last = true, .shown = shown});
}

}  // namespace base
