// Errors of the operating system as error values.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Tag of an error that carries an errno value.
struct OsError {
  int code;
};

// An error whose message is the system's text for `code`, followed by
// " (os error N)", tagged with `OsError{code}`.
Error os_error(int code);
// The same for the current `errno`.
inline Error last_os_error() { return os_error(errno); }

// Tag of the error that a blocking task reports when it could not deliver its
// result (it threw, or the runtime went away).
struct BackgroundTaskFailed {};
Error background_task_failed();

// A path as text for messages: bytes that are not UTF-8 become U+FFFD.
std::string display_path(std::string_view path);

}  // namespace base
