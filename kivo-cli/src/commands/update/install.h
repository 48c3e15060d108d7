// The `update` command: optionally switch the release track, fetch the
// track's signed manifest, and replace the running program with the newest
// release when it is newer than this one.
//
// Nothing downloaded is trusted before it is checked: the manifest's detached
// signature by the built-in release key (update/manifest.h), then the
// download's size and SHA-256 against the signed manifest. Only then is the
// program written, to a temporary file beside the running executable with
// the executable's mode, flushed and renamed over it, so the old program
// stays whole and runnable whatever fails. The downloaded program is never
// run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/records/update.h"
#include "tavik/https_get.h"
#include "update/manifest.h"

namespace kivo::cli {

// Checks `program` (the downloaded bytes) against the manifest's download
// entry. Errors: "Download truncated: got {} of {} bytes", "Download is
// larger than announced: {} bytes, expected {}", "Checksum mismatch:
// expected {}, got {}".
base::Result<void> check_download(const ManifestDownload& download, std::span<const std::uint8_t> program);

// Replaces the file at `executable` with `program` (blocking): a new file in
// the same directory with the old one's permission bits, written, flushed,
// renamed over it and the directory flushed. The temporary file is removed
// on failure. Errors: "Failed to read the installed program", "Failed to
// write the new program", "Failed to replace the installed program", each
// over the OS error.
base::Result<void> replace_executable(const std::string& executable, std::span<const std::uint8_t> program);

// What `update` needs of the world; the defaults are the real ones.
struct UpdateDeps {
  std::function<boost::asio::awaitable<base::Result<Manifest>>(std::string url)> fetch_manifest;
  std::function<boost::asio::awaitable<base::Result<tavik::HttpGetResponse>>(std::string url,
                                                                             tavik::HttpGetOptions options)>
      download;
  std::function<base::Result<std::string>()> executable_path;
  std::function<bool()> stdin_is_terminal;
  std::function<bool()> stderr_is_terminal;
  // One answer line from the user (without its line break); none at the end of input.
  std::function<std::optional<std::string>()> read_answer;
  std::function<base::Result<void>(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
};
UpdateDeps default_update_deps();

// Runs `update` as the dispatcher hands it over (no session needed).
// Errors, besides those of the track, the manifest and the install: "kivo-cli
// was installed with {}: update it with `{}`" for a package-manager install;
// "Refusing to update without confirmation: run `kivo-cli update --yes` when
// there is no terminal"; "Release v{} has no download for {}"; "Failed to
// download the update" over the download's failure; "Update failed, the
// installed program is unchanged" over any check or write failure.
boost::asio::awaitable<base::Result<void>> run_update(std::string session_dir, UpdateCommand command);
boost::asio::awaitable<base::Result<void>> run_update(std::string session_dir, UpdateCommand command,
                                                      UpdateDeps deps);

// "[#########           ]  45%  1.2 / 2.6 MiB" for a terminal line.
std::string progress_line(std::uint64_t received, std::uint64_t total);

}  // namespace kivo::cli
