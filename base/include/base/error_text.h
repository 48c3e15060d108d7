// Errors shown as one line of text.
#pragma once

#include <string>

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

}  // namespace base
