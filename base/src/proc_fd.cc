#include "base/proc_fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"

namespace base {

std::string proc_path_of(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

bool proc_names(int fd) {
  struct stat st {};
  return ::stat(proc_path_of(fd).c_str(), &st) == 0;
}

Result<UniqueFd> reopen_for_reading(int fd, std::string_view path, int flags) {
  UniqueFd opened(::open(proc_path_of(fd).c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (opened) return opened;
  const int err = errno;
  // The descriptor is open: when /proc does not name it, there is no /proc
  // to reopen it through (none mounted, or something else in its place).
  if (err == ENOENT && !proc_names(fd)) return fail(fmt::format("{} cannot be read without /proc", display_path(path)));
  return std::unexpected(os_error(err));
}

}  // namespace base
