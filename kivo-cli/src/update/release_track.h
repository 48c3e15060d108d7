// The release track that update checks and `info` follow.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kivo::cli {

// A track name is 1 to 32 of [a-z0-9-]; it becomes part of the manifest's
// address.
bool is_valid_track_name(std::string_view track);

// OSTREL_KIVO_RELEASE_CHANNEL when set and not blank, else the `update_track`
// file of `session_dir` when it holds more than white space, else "stable";
// ASCII white space trimmed off both ends. Fails with "Failed to open update
// track file" or "Failed to read update track file", and with "Invalid
// release track {}" for a name that is not valid, wherever it came from.
boost::asio::awaitable<base::Result<std::string>> read_release_track_in(std::string session_dir);
// The same with the session directory held by `dir` as it was checked
// (`session_dir` names it in messages).
boost::asio::awaitable<base::Result<std::string>> read_release_track_at(std::shared_ptr<const base::UniqueFd> dir,
                                                                        std::string session_dir);

// The same in the resolved session directory, which is looked up only when
// the variable does not decide.
boost::asio::awaitable<base::Result<std::string>> read_release_track();

// Stores a valid track in `update_track` (owner-only, through a temporary
// file and a rename). Errors: "Invalid release track {}", "Failed to write
// update track file" over the OS error.
boost::asio::awaitable<base::Result<void>> write_release_track(std::string session_dir, std::string track);

}  // namespace kivo::cli
