// The update manifest: which releases the download site offers on a release
// track, and where each platform's program is.
//
// The manifest is a JSON object of our own:
//
//   {"formatVersion": 1,
//    "kivoCliVersions": [
//      {"version": "2.9.0",
//       "downloads": {"linux-x86_64": {"url": "https://...", "size": 123, "sha256": "<64 hex digits>"}}}]}
//
// Beside it, at the manifest's address with ".sig" appended, lies a detached
// OpenPGP signature over the manifest's exact bytes (armored or binary) by
// the release key built into the program. Nothing of a manifest is read
// before its signature checks out; the signed SHA-256 and size then vouch
// for each download. Unknown members are ignored, so later releases may add
// some without a new format version.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kivo::cli {

inline constexpr std::int64_t kManifestFormatVersion = 1;
// The platform name of this program's downloads.
inline constexpr std::string_view kDownloadPlatform = "linux-x86_64";

struct ManifestDownload {
  std::string url;  // https
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct ManifestRelease {
  std::string version;
  std::map<std::string, ManifestDownload> downloads;  // by platform name
};

struct Manifest {
  std::int64_t format_version = 0;
  std::string version;  // the newest release it announces
  std::vector<ManifestRelease> releases;

  // The release whose version is `version`.
  const ManifestRelease* newest() const;
};

// Reads the format version alone, then (when it is supported) the rest.
// Errors: "Failed to parse manifest JSON" over the reader's error;
// "Unsupported manifest format version {}. Please upgrade kivo-cli
// manually."; "Invalid manifest: {}" for a release without a version, a
// version text that is not a version, a download that is not https, or a
// digest that is not 64 hex digits.
base::Result<Manifest> parse_manifest(std::string_view text);

// Checks the detached signature over `manifest` with the armored public
// `release_key`. Errors: "This build trusts no release key" for an empty
// key; "Invalid release key" over the import error; "Invalid manifest
// signature" over the verification message.
// "This build trusts no release key" for a build without one: nothing it
// downloads could be verified.
base::Result<void> ensure_release_key(std::string_view release_key);

base::Result<void> verify_manifest_signature(std::span<const std::uint8_t> manifest,
                                             std::span<const std::uint8_t> signature, std::string_view release_key);

// The signature check, then the parse.
base::Result<Manifest> read_signed_manifest(std::span<const std::uint8_t> manifest,
                                            std::span<const std::uint8_t> signature, std::string_view release_key);

// The address of a manifest's signature.
std::string manifest_signature_url(std::string_view manifest_url);

}  // namespace kivo::cli
