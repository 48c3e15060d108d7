// An error and its causes on one line, so that one expectation compares the
// whole chain.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::testing {

// The message and each of its causes, outermost first, joined by
// `separator`; ": " gives the form the log lines and reports show.
std::string chain(const Error& error, std::string_view separator = " / ");

// "ok" for a success, else the chain of its error.
template <class T>
std::string chain(const Result<T>& result, std::string_view separator = " / ") {
  return result ? "ok" : chain(result.error(), separator);
}

}  // namespace base::testing
