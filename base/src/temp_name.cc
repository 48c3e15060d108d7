/*
 * Builds temporary file names from a prefix, the process id and a number, recognizes such names
 * again, and creates a file under a name not yet taken. The recognizer accepts only the form the
 * builder writes, so the two must change together.
 */
#include "base/temp_name.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/session_dir.h"

namespace base {

namespace {

// The longest decimal an unsigned long can take.
constexpr std::size_t kMaxDigits = 20;

// Whether `digits` is a number as fmt writes one: decimal digits alone, with
// no leading zero unless it is "0".
bool is_decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxDigits) return false;
  if (digits.size() > 1 && digits.front() == '0') return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string numbered_temp_name(std::string_view prefix, unsigned long n) {
  return fmt::format("{}{}.{}", prefix, ::getpid(), n);
}

// With the prefix "tmp-", "tmp-412.7" splits at the first dot into "412" and "7" and matches;
// "tmp-412.7.1" leaves "7.1", whose dot is no digit, and does not.
bool is_numbered_temp_name(std::string_view prefix, std::string_view name) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view numbers = name.substr(prefix.size());
  const std::size_t dot = numbers.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view pid = numbers.substr(0, dot);
  return is_decimal(pid) && pid != "0" && is_decimal(numbers.substr(dot + 1));
}

Result<TempFile> create_temp_file_at(int dir, const std::function<std::string()>& next_name, unsigned mode) {
  std::string name;
  for (int tried = 0; tried < kTempNameTries; ++tried) {
    name = next_name();
    // O_EXCL makes the open fail with EEXIST if the name exists, even as a dangling link, so an
    // existing file is never opened or truncated.
    UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                         static_cast<mode_t>(mode)));
    if (fd) return TempFile{std::move(fd), std::move(name)};
    // Only a taken name is worth another try; other errors would not go away with a new name.
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  return std::unexpected(os_error(EEXIST).context(refusal_in_dir(
      dir, fmt::format("No free temporary name after {} tries (the last: {})", kTempNameTries, display_path(name)))));
}

}  // namespace base
