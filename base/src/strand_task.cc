/*
 * Tells whether the calling thread is running inside the strand that a type-erased executor holds,
 * and ends the process with a message when a caller that needs one has none.
 */
#include "base/strand_task.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace base {

bool running_on_strand(const asio::any_io_executor& executor) {
  // target() matches the exact stored type, so each kind of strand is asked for by itself; an
  // executor holding anything else counts as no strand.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->running_in_this_thread();
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->running_in_this_thread();
  }
  return false;
}

void expect_caller_on_strand(const asio::any_io_executor& caller, std::string_view what) {
  if (running_on_strand(caller)) return;
  fmt::print(stderr,
             "{} called off a strand: its caller must run on one, or a stop it hands on meets its resumption on "
             "another thread\n",
             what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
