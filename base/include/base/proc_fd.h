// Naming an open descriptor through /proc, and reading what a descriptor
// held without being opened (O_PATH) holds, by opening it anew there.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace base {

// The path under /proc that names the open descriptor `fd`
// ("/proc/self/fd/N"), and whether /proc names it there at all (it may not
// be mounted, or something else may stand in its place).
[[nodiscard]] std::string proc_path_of(int fd);
[[nodiscard]] bool proc_names(int fd);

// A descriptor for reading what `fd` holds (an O_PATH descriptor, looked at
// already), opened anew through /proc with `flags` added: a file held
// without being opened is read only as what was looked at. Without /proc to
// name `fd` it fails "{path} cannot be read without /proc".
[[nodiscard]] Result<UniqueFd> reopen_for_reading(int fd, std::string_view path, int flags = 0);

}  // namespace base
