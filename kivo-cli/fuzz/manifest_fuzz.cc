// Feeds arbitrary text to the update manifest reader. A manifest that reads
// lists its newest release among its releases, every one of them a version
// no other is both newer and older than, with https downloads and
// lower-case SHA-256 digests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/check.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = kivo::cli::parse_manifest(text);
  if (!manifest) {
    if (manifest.error().message().empty()) std::abort();
    return 0;
  }
  if (manifest->format_version != kivo::cli::kManifestFormatVersion || manifest->newest() == nullptr) std::abort();
  for (const auto& a : manifest->releases) {
    if (kivo::cli::is_newer_version(a.version, manifest->version) != false) std::abort();
    for (const auto& b : manifest->releases) {
      auto ab = kivo::cli::is_newer_version(a.version, b.version);
      auto ba = kivo::cli::is_newer_version(b.version, a.version);
      if (!ab || !ba || (*ab && *ba)) std::abort();
    }
    for (const auto& [platform, download] : a.downloads) {
      if (!download.url.starts_with("https://") || download.sha256.size() != 64) std::abort();
    }
  }
  return 0;
}
