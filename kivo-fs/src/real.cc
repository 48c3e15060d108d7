#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "base/blocking.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/own_file.h"
#include "base/proc_fd.h"
#include "base/process.h"
#include "base/session_dir.h"
#include "base/temp_name.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "kivo-fs/atomic_file.h"
#include "kivo-fs/file_system.h"

namespace kivo::fs {

std::string atomic_temp_name() {
  return fmt::format("{}{}{}", kAtomicTempPrefix, base::new_uuid_v4(), kAtomicTempSuffix);
}

bool is_atomic_temp_name(std::string_view name) {
  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower-case, y one of 8, 9, a, b.
  constexpr std::size_t kUuidSize = 36;
  if (name.size() != kAtomicTempPrefix.size() + kUuidSize + kAtomicTempSuffix.size() ||
      !name.starts_with(kAtomicTempPrefix) || !name.ends_with(kAtomicTempSuffix)) {
    return false;
  }
  const std::string_view uuid = name.substr(kAtomicTempPrefix.size(), kUuidSize);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

namespace {

// A new temporary name in the directory of `path` (relative to the same
// directory): named for nothing of the target's, so that any target name
// fits.
std::string temp_beside(const std::string& path) {
  return (std::filesystem::path(path).parent_path() / atomic_temp_name()).string();
}

base::Error step_failure(AtomicWriteStep step, const std::string& temp_path, int code) {
  return base::Error::of(AtomicWriteFailure{step, temp_path}, base::os_error(code).message());
}

// Whether a failed O_TMPFILE open means only that the file system (or the
// kernel) has no unnamed files.
bool no_unnamed_files(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

base::Result<void> make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(base::last_os_error());
  return {};
}

// What a path names, held through a descriptor that opens nothing for
// writing (O_PATH: opening some devices acts by itself, and a FIFO would
// wait for its reader), and looked at once through that very descriptor:
// every decision about it is taken from `st`, and what is written to is
// what was looked at.
struct Held {
  base::UniqueFd fd;
  struct stat st {};
};

base::Result<Held> holding(base::UniqueFd fd) {
  if (!fd) return std::unexpected(base::last_os_error());
  Held held{std::move(fd)};
  if (::fstat(held.fd.get(), &held.st) != 0) return std::unexpected(base::last_os_error());
  return held;
}

// `follow`: a link at the path is followed (else the link itself is held).
base::Result<Held> hold_at(int dir, const std::string& path, bool follow) {
  return holding(base::UniqueFd(::openat(dir, path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW))));
}

// A copy of `fd`, which the caller keeps.
base::Result<Held> hold_copy_of(int fd) { return holding(base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0))); }

// The refusal of what is held when it, or what the held link leads to, is
// another user's: the owner is decided before anything else about it.
std::optional<base::Error> foreign_refusal(int dir, const std::string& path, const Held& held,
                                           std::string_view shown = {}) {
  if (base::belongs_to_another_user(held.st)) return foreign_output(shown.empty() ? path : std::string(shown));
  struct stat final_target {};
  if (S_ISLNK(held.st.st_mode) && ::fstatat(dir, path.c_str(), &final_target, 0) == 0 &&
      base::belongs_to_another_user(final_target)) {
    return foreign_output(shown.empty() ? path : std::string(shown));
  }
  return std::nullopt;
}

// `error`, unless another user's file now stands at the path: a failure met
// at their name (a rename refused in a sticky directory, a name taken in
// the meantime) is refused with the one text.
base::Error refusal_or(int dir, const std::string& path, base::Error error, std::string_view shown) {
  if (auto owner = check_output_owner(dir, path, shown); !owner) return std::move(owner.error());
  return error;
}

// Opens what `held` holds for writing through the descriptor itself,
// whatever the path names by now. A FIFO is opened without waiting first;
// one of the user's (or root's) that no one reads yet then waits for its
// reader, unless `flags` has O_NONBLOCK (ENXIO). The descriptor is reopened
// through /proc: without it nothing can be written in place.
base::Result<int> open_held(const Held& held, int flags, const std::string& path) {
  const int reopen_flags = (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC;
  const std::string self = base::proc_path_of(held.fd.get());
  base::UniqueFd fd(::open(self.c_str(), reopen_flags | O_NONBLOCK));
  if (!fd && errno == ENXIO && S_ISFIFO(held.st.st_mode) && (flags & O_NONBLOCK) == 0) {
    fd.reset(::open(self.c_str(), reopen_flags));
  }
  if (!fd) {
    const int err = errno;
    // The descriptor is open: when /proc does not name it, there is no
    // /proc to reopen it through (none mounted, or something else there).
    if (err == ENOENT) {
      return base::fail(fmt::format("{} cannot be written in place without /proc", base::utf8_lossy(path)));
    }
    return std::unexpected(base::os_error(err));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != held.st.st_dev || opened.st_ino != held.st.st_ino) {
    return std::unexpected(base::os_error(ESTALE));
  }
  if (auto blocking = make_blocking(fd.get()); !blocking) return std::unexpected(std::move(blocking.error()));
  return fd.release();
}

// The error of an atomic write's first step, with the target's path.
base::Error create_failure(const std::string& path, const base::Error& error) {
  if (const auto* os = error.find<base::OsError>()) return step_failure(AtomicWriteStep::Create, path, os->code);
  return base::Error::of(AtomicWriteFailure{AtomicWriteStep::Create, path}, error.message());
}

}  // namespace

base::Result<AtomicFileWriter> AtomicFileWriter::create(const std::string& path, unsigned mode) {
  return create_at(AT_FDCWD, path, mode);
}

base::Result<AtomicFileWriter> AtomicFileWriter::create_at(int dir_fd, const std::string& path, unsigned mode) {
  // The target is looked at once, held: its owner, then its kind, come from
  // that one look, and what is written to in place is what was looked at.
  auto held = hold_at(dir_fd, path, false);
  if (!held) return create_replacing(dir_fd, path, mode);
  return create_held(dir_fd, path, held->fd.get(), mode);
}

base::Result<AtomicFileWriter> AtomicFileWriter::create_held(int dir_fd, const std::string& path, int held_fd,
                                                             unsigned mode) {
  auto held = hold_copy_of(held_fd);
  if (!held) return std::unexpected(create_failure(path, held.error()));
  if (auto refused = foreign_refusal(dir_fd, path, *held)) return std::unexpected(create_failure(path, *refused));
  // A device, FIFO or socket named as the target is written to, as `cp`
  // does: renaming over it would put a regular file in place of `/dev/null`
  // or of the pipe a reader waits on. So is the character device or FIFO at
  // the end of a link (`/dev/stdout`, a link to a pipe): the link stays.
  // Anything else (a regular file, a directory, any other link) is
  // replaced.
  std::optional<Held> in_place;
  if (S_ISLNK(held->st.st_mode)) {
    if (auto final_target = hold_at(dir_fd, path, true)) {
      if (base::belongs_to_another_user(final_target->st))
        return std::unexpected(create_failure(path, foreign_output(path)));
      if (S_ISCHR(final_target->st.st_mode) || S_ISFIFO(final_target->st.st_mode)) {
        in_place.emplace(std::move(*final_target));
      }
    }
  } else if (S_ISSOCK(held->st.st_mode)) {
    // Nothing can be written to a socket opened by its name.
    return std::unexpected(step_failure(AtomicWriteStep::Create, path, ENXIO));
  } else if (!S_ISREG(held->st.st_mode) && !S_ISDIR(held->st.st_mode)) {
    in_place.emplace(std::move(*held));
  }
  if (!in_place) return create_replacing(dir_fd, path, mode);
  auto opened = open_held(*in_place, O_WRONLY | O_NOCTTY, path);
  if (!opened) return std::unexpected(create_failure(path, opened.error()));
  return AtomicFileWriter(dir_fd, path, path, *opened, mode, Kind::InPlace);
}

base::Result<AtomicFileWriter> AtomicFileWriter::create_replacing(int dir_fd, const std::string& path, unsigned mode) {
  const std::filesystem::path target(path);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
  std::string temp = temp_beside(path);
  // The content goes into an unnamed file, linked under a name only once
  // whole (see `commit`): a process killed before that leaves nothing on
  // disk.
  // The link needs /proc; without it, or without unnamed files, the
  // temporary file is named from the start.
  base::UniqueFd unnamed(::openat(dir_fd, dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!unnamed && !no_unnamed_files(errno)) return std::unexpected(step_failure(AtomicWriteStep::Create, temp, errno));
  if (unnamed && base::proc_names(unnamed.get())) {
    return AtomicFileWriter(dir_fd, path, std::move(temp), unnamed.release(), mode, Kind::Unnamed);
  }
  unnamed.reset();
  // Always a new file: a name already taken is passed over for the next.
  auto made = base::create_temp_file_at(dir_fd, [&] { return temp = temp_beside(path); });
  if (!made) {
    const auto* os = made.error().find<base::OsError>();
    return std::unexpected(step_failure(AtomicWriteStep::Create, temp, os != nullptr ? os->code : EEXIST));
  }
  return AtomicFileWriter(dir_fd, path, std::move(made->name), made->fd.release(), mode, Kind::Named);
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : dir_fd_(other.dir_fd_),
      path_(std::move(other.path_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      mode_(other.mode_),
      kind_(other.kind_) {
  other.fd_ = -1;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ < 0) return;
  ::close(fd_);
  if (kind_ == Kind::Named) ::unlinkat(dir_fd_, temp_.c_str(), 0);
}

base::Result<void> AtomicFileWriter::fail(AtomicWriteStep step, int code) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (kind_ == Kind::Named) ::unlinkat(dir_fd_, temp_.c_str(), 0);
  return std::unexpected(step_failure(step, temp_, code));
}

base::Result<void> AtomicFileWriter::write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) return std::unexpected(step_failure(AtomicWriteStep::Write, temp_, EBADF));
  if (auto wrote = base::write_all(fd_, base::as_text(data)); !wrote) {
    if (const auto* os = wrote.error().find<base::OsError>()) return fail(AtomicWriteStep::Write, os->code);
    return fail(AtomicWriteStep::Write, EIO);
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
    const std::string self = base::proc_path_of(fd_);
    // A target not there yet gets the whole file under its own name in one
    // step, and no temporary name exists at any moment. A name that exists
    // fails the link, and is replaced through the temporary name.
    if (::linkat(AT_FDCWD, self.c_str(), dir_fd_, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      const int fd = std::exchange(fd_, -1);
      if (::close(fd) != 0) {
        const int err = errno;
        ::unlinkat(dir_fd_, path_.c_str(), 0);
        return std::unexpected(step_failure(AtomicWriteStep::Sync, temp_, err));
      }
      return {};
    }
    if (errno != EEXIST) return fail(AtomicWriteStep::Create, errno);
    // A temporary name already taken is never replaced: the next is.
    for (int tried = 1; ::linkat(AT_FDCWD, self.c_str(), dir_fd_, temp_.c_str(), AT_SYMLINK_FOLLOW) != 0; ++tried) {
      if (errno != EEXIST || tried == base::kTempNameTries) return fail(AtomicWriteStep::Create, errno);
      temp_ = temp_beside(path_);
    }
    kind_ = Kind::Named;
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd_, temp_.c_str(), 0);
    return std::unexpected(step_failure(AtomicWriteStep::Sync, temp_, err));
  }
  if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, path_.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir_fd_, temp_.c_str(), 0);
    // Another user's file put at the name since it was looked at: refused
    // with the one text, whatever the kernel said.
    if (auto owner = check_output_owner(dir_fd_, path_); !owner) {
      return base::fail_of(AtomicWriteFailure{AtomicWriteStep::Rename, temp_}, owner.error().message());
    }
    return std::unexpected(step_failure(AtomicWriteStep::Rename, temp_, err));
  }
  return {};
}

base::Error foreign_output(const std::string& path) { return base::foreign_file(path); }

base::Result<void> check_output_owner(int dir_fd, const std::string& path, std::string_view shown) {
  struct stat st {};
  if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const std::string named = shown.empty() ? path : std::string(shown);
  // A link another user planted, or the user's own link to what another
  // user keeps: either way the content would be theirs.
  if (base::belongs_to_another_user(st)) return base::fail(foreign_output(named));
  if (S_ISLNK(st.st_mode) && ::fstatat(dir_fd, path.c_str(), &st, 0) == 0 && base::belongs_to_another_user(st)) {
    return base::fail(foreign_output(named));
  }
  return {};
}

base::Result<int> open_output(int dir_fd, const std::string& path, int flags, unsigned mode, struct stat& st,
                              std::string_view shown) {
  const std::string named = shown.empty() ? path : std::string(shown);
  // A link of another user's, or the user's own link to what another user
  // keeps, is refused before anything is held.
  if (auto owner = check_output_owner(dir_fd, path, named); !owner) return std::unexpected(std::move(owner.error()));
  const bool follow = (flags & O_NOFOLLOW) == 0;
  // Two looks at most: a name that appears between the look and the
  // creation is looked at again.
  for (int attempt = 0;; ++attempt) {
    auto held = hold_at(dir_fd, path, follow);
    if (!held) {
      const auto* os = held.error().find<base::OsError>();
      if (os == nullptr || os->code != ENOENT || (flags & O_CREAT) == 0) {
        return base::fail(refusal_or(dir_fd, path, std::move(held.error()), named));
      }
      base::UniqueFd fd(::openat(dir_fd, path.c_str(), flags | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                 static_cast<mode_t>(mode)));
      if (!fd && errno == EEXIST && attempt == 0) continue;
      if (!fd) return base::fail(refusal_or(dir_fd, path, base::last_os_error(), named));
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::last_os_error());
      if (auto blocking = make_blocking(fd.get()); !blocking) return std::unexpected(std::move(blocking.error()));
      return fd.release();
    }
    st = held->st;
    // The owner first: what another user keeps gets the one text, whatever
    // it is.
    if (auto refused = foreign_refusal(dir_fd, path, *held, named)) return base::fail(std::move(*refused));
    // A link where none may be followed.
    if (S_ISLNK(st.st_mode)) return std::unexpected(base::os_error(ELOOP));
    if (S_ISDIR(st.st_mode)) return std::unexpected(base::os_error(EISDIR));
    // Nothing can be written to a socket opened by its name.
    if (S_ISSOCK(st.st_mode)) return std::unexpected(base::os_error(ENXIO));
    // A file that has other names elsewhere (a hard link someone made to
    // it) would carry what is written there too.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      return base::fail(base::more_than_one_link(named));
    }
    return open_held(*held, flags, named);
  }
}

base::Result<void> replace_file_atomically(const std::string& path, std::span<const std::uint8_t> data, unsigned mode) {
  return replace_file_atomically_at(AT_FDCWD, path, data, mode);
}

base::Result<void> replace_file_atomically_at(int dir_fd, const std::string& path, std::span<const std::uint8_t> data,
                                              unsigned mode) {
  auto writer = AtomicFileWriter::create_at(dir_fd, path, mode);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto wrote = writer->write(data); !wrote) return wrote;
  return writer->commit();
}

base::Result<void> replace_own_file_at(int dir_fd, const std::string& path, std::span<const std::uint8_t> data,
                                       unsigned mode) {
  struct stat st {};
  if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !base::belongs_to_another_user(st) &&
      !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return base::fail(fmt::format("{} is not a regular file", base::utf8_lossy(path)));
  }
  return replace_file_atomically_at(dir_fd, path, data, mode);
}

std::string RealFileSystem::join(std::string_view path) const {
  return (std::filesystem::path(root_) / std::filesystem::path(path)).string();
}

namespace {

// The directory one operation works in for `path`: the root, opened by
// descriptor for that operation (so the root swapped for a link meanwhile
// cannot send the file elsewhere) when `path` is a name inside it, none
// (the current directory) when `path` is absolute or there is no root.
base::Result<base::UniqueFd> dir_for(const std::string& root, const std::string& path) {
  if (root.empty() || std::filesystem::path(path).is_absolute()) return base::UniqueFd();
  return base::open_owned_dir(root, "Error opening session directory");
}

int at(const base::UniqueFd& dir) { return dir ? dir.get() : AT_FDCWD; }

}  // namespace

boost::asio::awaitable<base::Result<base::Bytes>> RealFileSystem::read(std::string path) {
  auto task = base::run_blocking([root = root_, path = std::move(path)]() -> base::Result<base::Bytes> {
    auto dir = dir_for(root, path);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (!*dir) {
      base::UniqueFd fd(::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) return std::unexpected(base::last_os_error());
      return base::read_bytes_to_end(fd.get());
    }
    // A file of the session directory is read only when it is a regular
    // file of the user's with no other name, never through a link, without
    // waiting.
    auto content = base::read_own_file_if_present_at(dir->get(), path, {}, path, base::OtherLinks::Refused);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!*content) return std::unexpected(base::os_error(ENOENT));
    return std::move(**content);
  });
  auto out = co_await std::move(task);
  if (!out) co_return std::unexpected(std::move(out.error()).context("Error reading file"));
  co_return out;
}

boost::asio::awaitable<base::Result<bool>> RealFileSystem::exists(std::string path) {
  auto task = base::run_blocking([root = root_, path = std::move(path)]() -> base::Result<bool> {
    auto dir = dir_for(root, path);
    if (!dir) {
      const auto* os = dir.error().find<base::OsError>();
      if (os != nullptr && (os->code == ENOENT || os->code == ENOTDIR)) return false;
      return std::unexpected(std::move(dir.error()));
    }
    struct stat st;
    if (::fstatat(at(*dir), path.c_str(), &st, 0) == 0) return S_ISREG(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(base::last_os_error());
  });
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> RealFileSystem::write(base::Bytes data, std::string path) {
  auto task =
      base::run_blocking([root = root_, path = std::move(path), data = std::move(data)]() -> base::Result<void> {
        auto dir = dir_for(root, path);
        if (!dir) return std::unexpected(std::move(dir.error()));
        if (!*dir) return replace_file_atomically_at(AT_FDCWD, path, data);
        return replace_own_file_at(dir->get(), path, data);
      });
  auto out = co_await std::move(task);
  if (!out) co_return std::unexpected(std::move(out.error()).context("Error writing file"));
  co_return out;
}

boost::asio::awaitable<base::Result<void>> RealFileSystem::remove(std::string path) {
  auto task = base::run_blocking([root = root_, path = std::move(path)]() -> base::Result<void> {
    auto dir = dir_for(root, path);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (::unlinkat(at(*dir), path.c_str(), 0) != 0) return std::unexpected(base::last_os_error());
    return {};
  });
  auto out = co_await std::move(task);
  if (!out) co_return std::unexpected(std::move(out.error()).context("Error deleting file"));
  co_return out;
}

}  // namespace kivo::fs
