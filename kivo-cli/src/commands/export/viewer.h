// The offline archive's viewer: one HTML page with its style, its script and
// the Argon2id implementation inline, built from kivo-cli/export-viewer at
// build time. The page holds the marker `kArchiveDataMarker` once, inside
// the element that carries the archive's envelope.
#pragma once

#include <string_view>

namespace kivo::cli {

inline constexpr std::string_view kArchiveDataMarker = "@ARCHIVE_DATA@";

std::string_view export_viewer_template();

}  // namespace kivo::cli
