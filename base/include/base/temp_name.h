// The temporary names a process gives the files it writes beside their
// target: the maker and the recogniser of one form side by side, so that
// what removes such a name takes exactly what was made; and the making of
// a file under such a name, always a new one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace base {

// "{prefix}{pid}.{n}": this process's id and `n`, both in decimal.
[[nodiscard]] std::string numbered_temp_name(std::string_view prefix, unsigned long n);
// Whether `name` is "{prefix}{pid}.{n}" as `numbered_temp_name` gives it for
// any process: two decimal numbers (no sign, no leading zero but a lone "0",
// neither part empty) and nothing before or after them.
[[nodiscard]] bool is_numbered_temp_name(std::string_view prefix, std::string_view name);

// How many names already taken `create_temp_file_at` passes over before it
// gives up.
inline constexpr int kTempNameTries = 100;

// A file just made under a temporary name, open for writing.
struct TempFile {
  UniqueFd fd;
  std::string name;
};

// Makes a new file (`mode` before the umask) in the directory `dir`
// (AT_FDCWD: the current one) under the first name that `next_name` gives
// and nothing has yet, opened O_WRONLY. It is created with O_EXCL and never
// through a link, so whatever is at a name already (a leftover of a run
// killed before its rename, a file or a link someone put there) is neither
// opened nor emptied: the next name is taken. After `kTempNameTries` names
// taken it fails "No free temporary name after {n} tries (the last: {name})"
// over EEXIST (in a held session directory, base/session_dir.h, followed by
// the way out); any other failure is its OS error.
[[nodiscard]] Result<TempFile> create_temp_file_at(int dir, const std::function<std::string()>& next_name,
                                                   unsigned mode = 0600);

}  // namespace base
