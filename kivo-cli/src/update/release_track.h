// The release track that update checks and `info` follow.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"

namespace kivo::cli {

// OSTREL_KIVO_RELEASE_CHANNEL when set and not blank, else the `update_track`
// file of `session_dir` when it holds more than white space, else "stable";
// ASCII white space trimmed off both ends. Fails with "Failed to open update
// track file" or "Failed to read update track file".
boost::asio::awaitable<base::Result<std::string>> read_release_track_in(std::string session_dir);

// The same in the resolved session directory, which is looked up only when
// the variable does not decide.
boost::asio::awaitable<base::Result<std::string>> read_release_track();

}  // namespace kivo::cli
