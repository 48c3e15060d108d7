/*
 * Finds the release track to follow and stores a new one. The readers share one order: the
 * environment variable, then the track file, then "stable", and the chosen name passes
 * `checked_track` before it is returned. They differ in how they reach the session directory:
 * resolved here, by path, or through a descriptor already open. File work goes through
 * `base::run_blocking`, and the coroutines await its result.
 */
#include "update/release_track.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/blocking.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/own_file.h"
#include "base/process.h"
#include "base/session_dir.h"
#include "base/text.h"
#include "features/session_dir.h"
#include "kivo-fs/file_system.h"
#include "storage/session_files.h"

namespace kivo::cli {

namespace {

// The variable's track, nothing when it is unset or blank.
std::optional<std::string> release_channel_from_env() {
  auto channel = base::env_text("OSTREL_KIVO_RELEASE_CHANNEL");
  if (!channel) return std::nullopt;
  std::string_view track = base::trim_ascii_white_space(*channel);
  if (track.empty()) return std::nullopt;
  // `track` is a view into `channel`, which ends with this function, so the result has to be a
  // copy.
  return std::string(track);
}

base::Result<std::string> checked_track(std::string track) {
  if (!is_valid_track_name(track)) {
    return base::fail(fmt::format("Invalid release track {}", base::json::debug_quote(track)));
  }
  return track;
}

std::string track_file(const std::string& session_dir) {
  return (std::filesystem::path(session_dir) / kUpdateTrackFileName).string();
}

// The first text also serves for a failure to open the session directory itself, so both cases
// read alike to the user.
constexpr base::FileReadContext kReadContext{"Failed to open update track file", "Failed to read update track file"};

// The track file's content, read inside the session directory held by `dir`
// as it was checked, only from a regular file of the user's; nothing when it
// is missing.
base::Result<std::optional<base::Bytes>> read_track_file_at(int dir, const std::string& session_dir) {
  const std::string path = track_file(session_dir);
  auto content = base::read_own_file_if_present_at(dir, kUpdateTrackFileName, kReadContext, path);
  if (!content) return std::unexpected(base::naming_link(std::move(content.error()), "Update track file", path));
  return content;
}

// The same, the directory opened as it was checked; nothing when it is
// missing too.
base::Result<std::optional<base::Bytes>> read_track_file(const std::string& session_dir) {
  auto dir = base::open_owned_dir(session_dir, kReadContext.open);
  if (!dir) {
    // The OS error lies one level down, under the context text. Only ENOENT counts as "no track
    // stored"; another cause, such as a denied permission, stays an error and does not turn into
    // "stable".
    const base::Error* cause = dir.error().cause();
    const auto* os = cause != nullptr ? cause->payload<base::OsError>() : nullptr;
    if (os != nullptr && os->code == ENOENT) return std::optional<base::Bytes>{};
    return std::unexpected(std::move(dir.error()));
  }
  return read_track_file_at(dir->get(), session_dir);
}

// The track the stored content names, "stable" when it holds only white
// space or nothing.
base::Result<std::string> stored_track(const std::optional<base::Bytes>& stored) {
  // A missing file and a blank one meet here in the empty view. Content of " beta" with a line
  // break after it gives "beta".
  std::string_view track = stored ? base::trim_ascii_white_space(base::as_text(*stored)) : std::string_view{};
  return checked_track(std::string(track.empty() ? std::string_view("stable") : track));
}

}  // namespace

// Neither a slash nor a dot is allowed, so a name cannot add a path segment to the address it
// becomes part of. "beta-2" passes; "Beta" and "beta.2" fail.
bool is_valid_track_name(std::string_view track) {
  if (track.empty() || track.size() > 32) return false;
  for (char c : track) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

boost::asio::awaitable<base::Result<std::string>> read_release_track_in(std::string session_dir) {
  // An invalid name in the variable ends the call with an error; the file is not tried in its
  // place. "Beta" fails here for its capital letter.
  if (auto channel = release_channel_from_env()) co_return checked_track(std::move(*channel));
  auto task = base::run_blocking([session_dir] { return read_track_file(session_dir); });
  auto stored = co_await std::move(task);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return stored_track(*stored);
}

boost::asio::awaitable<base::Result<std::string>> read_release_track_at(std::shared_ptr<const base::UniqueFd> dir,
                                                                        std::string session_dir) {
  if (auto channel = release_channel_from_env()) co_return checked_track(std::move(*channel));
  // The lambda copies the shared pointer, which keeps the descriptor open until the read has ended
  // even if the caller lets go of its own.
  auto task = base::run_blocking([dir, session_dir] { return read_track_file_at(dir->get(), session_dir); });
  auto stored = co_await std::move(task);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return stored_track(*stored);
}

boost::asio::awaitable<base::Result<std::string>> read_release_track() {
  // `read_release_track_in` tests the variable again, but testing it first here means that a
  // session directory that cannot be resolved is no error while the variable names a valid track.
  if (auto channel = release_channel_from_env()) co_return checked_track(std::move(*channel));
  auto dir = resolve_session_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  co_return co_await read_release_track_in(std::move(*dir));
}

// The variable plays no part here: while it is set and not blank, the readers go on returning its
// track and not the one written.
boost::asio::awaitable<base::Result<void>> write_release_track(std::string session_dir, std::string track) {
  // Checked before the directory is opened, so a bad name leaves the stored track as it was.
  // `checked_track` takes its own copy, and `track` is still whole for the lambda.
  if (auto checked = checked_track(track); !checked) co_return std::unexpected(std::move(checked.error()));
  auto task = base::run_blocking([session_dir, track]() -> base::Result<void> {
    constexpr const char* kContext = "Failed to write update track file";
    // Replaced inside the session directory as it was checked.
    auto dir = base::open_owned_dir(session_dir, kContext);
    // Unlike in the read, a missing directory is a failure here. The error already carries
    // `kContext`, which is why only the replace error below has it added.
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto written = fs::replace_own_file_at(dir->get(), kUpdateTrackFileName, base::as_bytes(track));
    if (!written) return std::unexpected(std::move(written.error()).context(kContext));
    return {};
  });
  co_return co_await std::move(task);
}

}  // namespace kivo::cli
