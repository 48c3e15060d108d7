#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/os_error.h"

namespace base {

namespace {

Error add_context(Error error, std::string_view context) {
  if (context.empty()) return error;
  return std::move(error).context(std::string(context));
}

// Opens `path` for reading; the OS error's errno stays in `errno`.
int open_for_reading(const std::string& path, FileLinks links) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (links == FileLinks::Refuse) flags |= O_NOFOLLOW;
  return ::open(path.c_str(), flags);
}

// Reads `fd` to its end into `out` (anything with `append(span)`), closing
// it unless told not to. `buffer` is wiped afterwards, so a secret leaves no
// copy on the stack.
template <typename Out>
Result<void> read_to_end(int fd, Out& out, FileReadContext context, bool close_fd = true) {
  std::uint8_t buffer[4096];
  Result<void> result;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(add_context(last_os_error(), context.read));
      break;
    }
    if (n == 0) break;
    out.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
  }
  if (close_fd) ::close(fd);
  secure_zero(buffer, sizeof buffer);
  return result;
}

// `Bytes` with the `append` of the secret buffer.
struct ByteSink {
  Bytes bytes;
  void append(std::span<const std::uint8_t> more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
};

// `std::string` with the `append` of the secret buffer.
struct TextSink {
  std::string text;
  void append(std::span<const std::uint8_t> more) { text.append(as_text(more)); }
};

Result<std::string> utf8_text(TextSink sink, std::string_view read_context) {
  if (!is_valid_utf8(sink.text)) return std::unexpected(add_context(Error(std::string(kNotUtf8Text)), read_context));
  return std::move(sink.text);
}

}  // namespace

Result<std::string> read_text_file(const std::string& path, FileReadContext context) {
  int fd = open_for_reading(path, FileLinks::Follow);
  if (fd < 0) return std::unexpected(add_context(last_os_error(), context.open));
  TextSink sink;
  if (auto read = read_to_end(fd, sink, context); !read) return std::unexpected(std::move(read.error()));
  return utf8_text(std::move(sink), context.read);
}

Result<std::string> read_text_to_end(int fd, std::string_view read_context) {
  TextSink sink;
  if (auto read = read_to_end(fd, sink, FileReadContext{{}, read_context}, false); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return utf8_text(std::move(sink), read_context);
}

Result<Bytes> read_bytes_to_end(int fd, std::string_view read_context) {
  ByteSink sink;
  if (auto read = read_to_end(fd, sink, FileReadContext{{}, read_context}, false); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return std::move(sink.bytes);
}

Result<Bytes> read_whole_file(const std::string& path, FileReadContext context, FileLinks links) {
  int fd = open_for_reading(path, links);
  if (fd < 0) return std::unexpected(add_context(last_os_error(), context.open));
  ByteSink sink;
  if (auto read = read_to_end(fd, sink, context); !read) return std::unexpected(std::move(read.error()));
  return std::move(sink.bytes);
}

Result<std::optional<Bytes>> read_file_if_present(const std::string& path, FileReadContext context) {
  int fd = open_for_reading(path, FileLinks::Follow);
  if (fd < 0 && errno == ENOENT) return std::optional<Bytes>{};
  if (fd < 0) return std::unexpected(add_context(last_os_error(), context.open));
  ByteSink sink;
  if (auto read = read_to_end(fd, sink, context); !read) return std::unexpected(std::move(read.error()));
  return std::optional<Bytes>(std::move(sink.bytes));
}

Result<SecretBytes> read_secret_file(const std::string& path, FileReadContext context, FileLinks links) {
  int fd = open_for_reading(path, links);
  if (fd < 0) return std::unexpected(add_context(last_os_error(), context.open));
  SecretBytes out;
  if (auto read = read_to_end(fd, out, context); !read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<SecretBytes> read_secret_file_at(int dir, const std::string& name, FileReadContext context,
                                        std::string_view shown) {
  auto fd = open_own_file_at(dir, name, O_RDONLY, 0, shown.empty() ? std::string_view(name) : shown);
  if (!fd) return std::unexpected(add_context(std::move(fd.error()), context.open));
  SecretBytes out;
  if (auto read = read_to_end(*fd, out, context); !read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<std::optional<Bytes>> read_own_file_if_present_at(int dir, const std::string& name, FileReadContext context,
                                                         std::string_view shown) {
  auto fd = open_own_file_at(dir, name, O_RDONLY, 0, shown);
  if (!fd) {
    const auto* os = fd.error().payload<OsError>();
    if (os != nullptr && os->code == ENOENT) return std::optional<Bytes>{};
    return std::unexpected(add_context(std::move(fd.error()), context.open));
  }
  ByteSink sink;
  if (auto read = read_to_end(*fd, sink, context); !read) return std::unexpected(std::move(read.error()));
  return std::optional<Bytes>(std::move(sink.bytes));
}

namespace {

// The session directories held for the process, by their path.
struct HeldDirs {
  std::mutex mutex;
  std::map<std::string, int> by_path;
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

}  // namespace

void hold_owned_dir(const std::string& dir, int fd) {
  HeldDirs& held = held_dirs();
  std::lock_guard lock(held.mutex);
  auto [at, added] = held.by_path.try_emplace(held_key(dir), fd);
  if (!added) {
    if (at->second != fd) ::close(at->second);
    at->second = fd;
  }
}

int held_owned_dir(const std::string& dir) {
  HeldDirs& held = held_dirs();
  std::lock_guard lock(held.mutex);
  auto at = held.by_path.find(held_key(dir));
  if (at == held.by_path.end()) return -1;
  return ::fcntl(at->second, F_DUPFD_CLOEXEC, 0);
}

Result<int> open_owned_dir(const std::string& dir, std::string_view context) {
  if (const int held = held_owned_dir(dir); held >= 0) return held;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error().context(std::string(context)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto failed = last_os_error().context(std::string(context));
    ::close(fd);
    return std::unexpected(std::move(failed));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(fmt::format("Session directory {} is not owned by the current user", display_path(dir)));
  }
  return fd;
}

std::string proc_path_of(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

bool proc_names(int fd) {
  struct stat st {};
  return ::stat(proc_path_of(fd).c_str(), &st) == 0;
}

Error foreign_file(std::string_view path) {
  return Error(fmt::format("{} belongs to another user", display_path(path)));
}

bool owned_by_user_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool belongs_to_another_user(const struct stat& st) {
  return S_ISREG(st.st_mode) ? st.st_uid != ::geteuid() : !owned_by_user_or_root(st);
}

namespace {

// The refusal of what `st` describes, the owner decided first; nothing for a
// regular file of the user's.
std::optional<Error> refusal_of(const struct stat& st, std::string_view shown) {
  using Kind = OwnFileRefusal::Kind;
  if (belongs_to_another_user(st)) return Error::of(OwnFileRefusal{Kind::Foreign}, foreign_file(shown).message());
  if (S_ISLNK(st.st_mode)) return Error::of(OwnFileRefusal{Kind::Link}, os_error(ELOOP).message());
  if (!S_ISREG(st.st_mode)) {
    return Error::of(OwnFileRefusal{Kind::NotRegular}, fmt::format("{} is not a regular file", display_path(shown)));
  }
  return std::nullopt;
}

}  // namespace

Result<int> open_own_file_at(int dir, const std::string& name, int flags, unsigned mode, std::string_view shown) {
  // What is there is looked at first, so that nothing of another user's, and
  // nothing that is not a regular file, is opened at all.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto refused = refusal_of(st, shown)) return std::unexpected(std::move(*refused));
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return std::unexpected(last_os_error());
  }
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = ::openat(dir, name.c_str(), open_flags, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    // Changed since the look: what is there now says why.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto refused = refusal_of(st, shown)) return std::unexpected(std::move(*refused));
    }
    return std::unexpected(os_error(err));
  }
  auto failed = [fd](Error error) -> Result<int> {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  if (::fstat(fd, &st) != 0) return failed(last_os_error());
  if (auto refused = refusal_of(st, shown)) return failed(std::move(*refused));
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return failed(last_os_error());
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) return failed(last_os_error());
  return fd;
}

}  // namespace base
