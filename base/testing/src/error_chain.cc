/*
 * Joins an error's message and its causes with the separator; without causes, the message stands
 * alone.
 */
#include "base/testing/error_chain.h"

namespace base::testing {

std::string chain(const Error& error, std::string_view separator) {
  std::string out = error.message();
  for (const std::string& cause : error.cause_messages()) {
    out += separator;
    out += cause;
  }
  return out;
}

}  // namespace base::testing
