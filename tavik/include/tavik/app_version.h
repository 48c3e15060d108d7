// The application version the client announces ("x-qz-appversion"), and the
// product list that also decides the service's host names.
//
// Grammar: "other" (any case), or NAME "@" VERSION, where NAME is
// PLATFORM "-" PRODUCT ["-" SUFFIX] and VERSION is a semantic version whose
// core may carry a fourth number (MAJOR.MINOR.PATCH[.BUILD][-PRE][+META]).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavik {

// The fixed platforms; any other platform text is kept as given (lower-cased).
inline constexpr std::string_view kPlatforms[] = {"android", "androidtv", "appletv", "browser", "desktop",
                                                  "ios",     "linux",     "macos",   "web",     "windows"};
// The service's client applications; `kivo` is this program's.
std::span<const std::string_view> products();
// The product of `Other`.
std::string_view default_product();

struct SemVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // empty: none
  std::string build;  // empty: none
  bool operator==(const SemVersion&) const = default;
};
// SemVer 2.0.0: numbers without leading zeros, dot-separated identifiers of
// [0-9A-Za-z-], numeric pre-release identifiers without leading zeros.
base::Result<SemVersion> parse_semver(std::string_view text);

struct AppVersion {
  bool other = false;
  std::string platform;
  std::string product;
  std::optional<std::string> suffix;
  SemVersion version;
  std::optional<std::uint64_t> build_number;  // the fourth core number

  // "Other", or "platform-product[-suffix]@M.m.p[.B][-pre][+meta]".
  std::string text() const;
  bool operator==(const AppVersion&) const = default;
};

base::Result<AppVersion> parse_app_version(std::string_view text);

// A decimal unsigned 64-bit number with an optional leading "+", failing with
// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type".
base::Result<std::uint64_t> parse_u64(std::string_view text);

}  // namespace tavik
