#include "base/os_error.h"

#include <fmt/format.h>

#include <cstring>

#include "base/encoding.h"

namespace base {

Error os_error(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return Error::of(OsError{code}, fmt::format("{} (os error {})", text, code));
}

Error background_task_failed() { return Error::of(BackgroundTaskFailed{}, "background task failed"); }

std::string display_path(std::string_view path) { return utf8_lossy(path); }

}  // namespace base
