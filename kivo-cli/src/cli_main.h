// The asynchronous main function and the start-up sequence.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace kivo::cli {

// Runs one command from start-up to the saved session store.
boost::asio::awaitable<base::Result<void>> run_cli();

// Awaits `run_cli`; an error caused by an invalidated session prints the two
// session lines and ends the process with status 1 at once.
boost::asio::awaitable<base::Result<void>> cli_main();

// The exit status and standard-error text for the outcome of `cli_main`.
struct Outcome {
  int status;
  std::string report;
};
Outcome outcome_of(const base::Result<void>& result);

}  // namespace kivo::cli
