// The start-up update check: at most once every three days, and only when
// standard error is a terminal, ask the download site for the newest release
// and tell the user on standard error when it is newer than this program.
//
// `.last_update_check` in the session directory holds the Unix time of the
// last check as decimal seconds, without a line break. Nothing here is ever
// reported: every failure is dropped, and the command runs on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/session_files.h"
#include "update/manifest.h"
#include "update/version.h"

namespace kivo::cli {

inline constexpr const char* kNoUpdateCheckVariable = "OSTREL_KIVO_NO_UPDATE_CHECK";
inline constexpr std::string_view kCurrentVersion = "2.8.1";
inline constexpr std::int64_t kUpdateCheckPeriodSecs = 259'200;
// The whole download of the manifest must finish within this time.
inline constexpr std::chrono::seconds kManifestTimeLimit{10};

// Downloads and reads the manifest at an address.
using ManifestFetcher = std::function<boost::asio::awaitable<base::Result<Manifest>>(std::string url)>;

// Downloads the manifest and its signature (the address with ".sig"
// appended), checks the signature with the release key built into the
// program, then reads the manifest (`read_signed_manifest`). Errors:
// "Failed to fetch manifest" and "Failed to fetch manifest signature" over
// the download's failure (an answer of status 400 or above included), and
// those of `read_signed_manifest`.
boost::asio::awaitable<base::Result<Manifest>> fetch_update_manifest(std::string url);
// The same with another key and time limit (the whole of both downloads).
boost::asio::awaitable<base::Result<Manifest>> fetch_update_manifest(std::string url, std::string_view release_key,
                                                                     std::chrono::steady_clock::duration time_limit);

// What the check needs of the world; the defaults are the real ones.
struct UpdateCheckDeps {
  std::function<bool()> stderr_is_terminal;
  std::function<std::int64_t()> now;  // Unix seconds
  ManifestFetcher fetch;
  std::chrono::steady_clock::duration time_limit = kManifestTimeLimit;
};
UpdateCheckDeps default_update_check_deps();

boost::asio::awaitable<void> check_for_update(std::string base_dir);
boost::asio::awaitable<void> check_for_update(std::string base_dir, UpdateCheckDeps deps);

// The recorded moment in Unix seconds, nothing when the file is missing or
// holds neither a number in range nor a zoned date-time; errors "Failed to
// open last check file" and "Failed to read last check file".
boost::asio::awaitable<base::Result<std::optional<std::int64_t>>> read_last_update_check(std::string base_dir);

// The content rules of the file on their own.
std::optional<std::int64_t> parse_last_update_check(std::string_view text);

// Writes `now` as decimal text, creating or replacing the file (owner-only)
// and flushing it to disk. Errors "Failed to create last check file",
// "Failed to write last check file", "Failed to sync last check file".
boost::asio::awaitable<base::Result<void>> write_last_update_check(std::string base_dir, std::int64_t now);

// The manifest address of the release track: "versions.json" for "stable",
// "versions.<track>.json" for another.
std::string update_manifest_url_for(std::string_view track);
// The track from OSTREL_KIVO_RELEASE_CHANNEL, else the `update_track` file in
// the session directory, else "stable"; the track's error (an unreadable
// file, a track name that is not valid) unchanged.
boost::asio::awaitable<base::Result<std::string>> update_manifest_url(std::string base_dir);

}  // namespace kivo::cli
