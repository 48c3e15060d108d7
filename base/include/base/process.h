// Process-level helpers: the environment, the command line, ending the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace base {

// The value of an environment variable when it is set and valid UTF-8;
// an invalid value counts as unset.
std::optional<std::string> env_text(const char* name);
// Whether the variable is present at all, whatever its bytes.
bool env_present(const char* name);

// The program's arguments as given to `main` (argv[0] included).
void set_command_line(int argc, char** argv);
const std::vector<std::string>& command_line();

// Thrown by deep code that must end the process with `status`; `main`
// catches it, flushes the standard streams and returns the status, so every
// destructor on the way runs.
struct ExitRequest {
  int status;
};

[[noreturn]] inline void request_exit(int status) { throw ExitRequest{status}; }

// Flushes stdout and stderr and ends the process at once, without unwinding.
// For the few places where the exit must be immediate.
[[noreturn]] void exit_now(int status);

// Writes all of `text` to a file descriptor, retrying short writes and
// interrupted ones. Fails with the OS error of the write that failed. The
// program's own output goes through base/output.h instead.
[[nodiscard]] Result<void> write_all(int fd, std::string_view text);

}  // namespace base
