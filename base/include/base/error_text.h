// Errors shown as one line of text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// The error's message followed by each of its causes, each preceded by ": ".
inline std::string format_with_causes(const Error& error) {
  std::string out = error.message();
  for (const Error* e = error.cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->message();
  }
  return out;
}

// The command report without its leading "Error: " and final line end: the
// message and, when it has causes, an empty line, "Caused by:" and one
// indented line per cause.
inline std::string detailed_error_text(const Error& error) {
  std::string report = format_error_report(error);
  report.erase(0, std::string_view("Error: ").size());
  report.pop_back();
  return report;
}

}  // namespace base
