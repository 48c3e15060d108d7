#include "base/own_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/os_error.h"
#include "base/session_dir.h"

namespace base {

Error foreign_file(std::string_view path) {
  return Error(fmt::format("{} belongs to another user", display_path(path)));
}

Error more_than_one_link(std::string_view path) {
  return Error(fmt::format("{} has more than one link", display_path(path)));
}

Error not_a_regular_file(std::string_view path) {
  return Error(fmt::format("{} is not a regular file", display_path(path)));
}

bool owned_by_user_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool belongs_to_another_user(const struct stat& st) {
  return S_ISREG(st.st_mode) ? st.st_uid != ::geteuid() : !owned_by_user_or_root(st);
}

// In a held session directory (`dir`) the text says the way out, the forced
// logout, which removes the name whatever stands there; not for a directory,
// which it removes only when empty.
std::optional<Error> own_file_refusal(int dir, const struct stat& st, std::string_view shown, OtherLinks other_links) {
  using Kind = OwnFileRefusal::Kind;
  const auto refused = [&](Kind kind, const Error& text) {
    const bool in_session_dir = !S_ISDIR(st.st_mode) && is_held_session_dir(dir);
    return Error::of(OwnFileRefusal{kind, in_session_dir},
                     in_session_dir && kind != Kind::Link ? with_session_way_out(text.message()) : text.message());
  };
  if (belongs_to_another_user(st)) return refused(Kind::Foreign, foreign_file(shown));
  if (S_ISLNK(st.st_mode)) return refused(Kind::Link, os_error(ELOOP));
  if (!S_ISREG(st.st_mode)) return refused(Kind::NotRegular, not_a_regular_file(shown));
  if (other_links == OtherLinks::Refused && st.st_nlink > 1) {
    return refused(Kind::OtherLinks, more_than_one_link(shown));
  }
  return std::nullopt;
}

Result<UniqueFd> open_own_file_at(int dir, const std::string& name, int flags, unsigned mode, std::string_view shown,
                                  OtherLinks other_links) {
  // What is there is looked at first, so that nothing of another user's, and
  // nothing that is not a regular file, is opened at all.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto refused = own_file_refusal(dir, st, shown, other_links)) return std::unexpected(std::move(*refused));
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return std::unexpected(last_os_error());
  }
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::openat(dir, name.c_str(), open_flags, static_cast<mode_t>(mode)));
  if (!fd) {
    const int err = errno;
    // Changed since the look: what is there now says why.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto refused = own_file_refusal(dir, st, shown, other_links)) return std::unexpected(std::move(*refused));
    }
    return std::unexpected(os_error(err));
  }
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (auto refused = own_file_refusal(dir, st, shown, other_links)) return std::unexpected(std::move(*refused));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(last_os_error());
  if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) return std::unexpected(last_os_error());
  return fd;
}

Error link_refusal(std::string_view what, std::string_view path) {
  return Error(fmt::format("{} is a symlink, refusing to use it: {}", what, display_path(path)));
}

bool refused_as_link(const Error& error) {
  const auto* refused = error.find<OwnFileRefusal>();
  return refused != nullptr && refused->kind == OwnFileRefusal::Kind::Link;
}

Error naming_link(Error error, std::string_view what, std::string_view path) {
  if (!refused_as_link(error)) return error;
  Error named = link_refusal(what, path);
  if (error.find<OwnFileRefusal>()->in_session_dir) return Error(with_session_way_out(named.message()));
  return named;
}

}  // namespace base
