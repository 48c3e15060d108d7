/*
 * Turns manifest bytes and a detached signature into a checked `Manifest`. `read_signed_manifest`
 * verifies first and parses the same bytes only on success. `parse_manifest` reads the text twice,
 * for the format version and then for the releases, moves the JSON records into the public types,
 * and validates each release while it picks the highest version. Calling `parse_manifest` directly
 * checks no signature.
 */
#include "update/manifest.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "ostrel/openpgp/key.h"
#include "ostrel/openpgp/profile.h"
#include "ostrel/openpgp/verify.h"
#include "update/version.h"

namespace kivo::cli {

namespace op = ostrel::openpgp;

namespace {

// Read apart from the body, so that a manifest of another format gets the message about its
// version even when its other members have a shape `ManifestBody` cannot read.
struct ManifestHeader {
  std::int64_t format_version = 0;
  static auto json_record() {
    using namespace base::json;
    return record<ManifestHeader>("ManifestHeader", field("formatVersion", &ManifestHeader::format_version));
  }
};

struct DownloadJson {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  static auto json_record() {
    using namespace base::json;
    return record<DownloadJson>("ManifestDownload", field("url", &DownloadJson::url),
                                field("size", &DownloadJson::size), field("sha256", &DownloadJson::sha256));
  }
};

// An object from platform names to downloads.
struct DownloadsCodec {
  using Map = std::map<std::string, ManifestDownload>;
  static base::Result<Map> read(base::json::Reader& r) {
    Map out;
    auto s = r.read_object("a map of downloads", [&](std::string_view key, base::json::Reader& inner) -> base::Result<void> {
      // Checked by hand because `emplace` on a map keeps the first entry and would silently drop a
      // second. Two "linux-x86_64" members in one release therefore fail the whole parse.
      if (out.contains(std::string(key))) {
        return std::unexpected(base::json::custom_error(fmt::format("duplicate platform `{}`", key)));
      }
      auto d = base::json::read_record<DownloadJson>(inner);
      if (!d) return std::unexpected(std::move(d.error()));
      out.emplace(std::string(key), ManifestDownload{std::move(d->url), d->size, std::move(d->sha256)});
      return {};
    });
    if (!s) return std::unexpected(std::move(s.error()));
    return out;
  }
};

struct ReleaseJson {
  std::string version;
  std::map<std::string, ManifestDownload> downloads;
  static auto json_record() {
    using namespace base::json;
    return record<ReleaseJson>("ManifestRelease", field("version", &ReleaseJson::version),
                               field<DownloadsCodec>("downloads", &ReleaseJson::downloads));
  }
};

struct ManifestBody {
  std::vector<ReleaseJson> releases;
  static auto json_record() {
    using namespace base::json;
    return record<ManifestBody>("ManifestBody", field("kivoCliVersions", &ManifestBody::releases));
  }
};

// Upper-case digits fail too, so a digest has only one accepted spelling.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Error invalid(std::string what) { return base::Error(fmt::format("Invalid manifest: {}", what)); }

}  // namespace

// The pointer goes into `releases` and holds only while that vector lives unchanged. After a
// successful `parse_manifest` there is always a match, because `version` was copied from one of
// the releases; a default-constructed manifest gives null. If two releases carry the same version,
// the first is returned.
const ManifestRelease* Manifest::newest() const {
  for (const auto& release : releases) {
    if (release.version == version) return &release;
  }
  return nullptr;
}

base::Result<Manifest> parse_manifest(std::string_view text) {
  auto header = base::json::from_json<ManifestHeader>(text);
  if (!header) return std::unexpected(std::move(header.error()).context("Failed to parse manifest JSON"));
  if (header->format_version != kManifestFormatVersion) {
    return base::fail(fmt::format("Unsupported manifest format version {}. Please upgrade kivo-cli manually.",
                                  header->format_version));
  }
  auto body = base::json::from_json<ManifestBody>(text);
  if (!body) return std::unexpected(std::move(body.error()).context("Failed to parse manifest JSON"));
  Manifest manifest;
  manifest.format_version = header->format_version;
  for (auto& r : body->releases) manifest.releases.push_back({std::move(r.version), std::move(r.downloads)});
  // Without this, the loop below would not run, `version` would stay empty and `newest()` would
  // return null on a manifest that parsed.
  if (manifest.releases.empty()) return base::fail(invalid("no release is listed"));
  for (const auto& release : manifest.releases) {
    // The comparison with itself checks that the text is a version.
    if (!is_newer_version(release.version, release.version)) {
      return base::fail(invalid(fmt::format("{} is not a version", base::json::debug_quote(release.version))));
    }
    // A release with no downloads passes this loop, and so does one without `kDownloadPlatform`;
    // code that looks up a platform has to expect a missing entry.
    for (const auto& [platform, download] : release.downloads) {
      if (!download.url.starts_with("https://")) {
        return base::fail(invalid(fmt::format("the download of {} for {} is not an https address", release.version,
                                              platform)));
      }
      if (!is_lower_hex_digest(download.sha256)) {
        return base::fail(invalid(fmt::format("the SHA-256 of {} for {} is not 64 lower-case hex digits",
                                              release.version, platform)));
      }
    }
    // The dereference cannot meet an error: this release's version was parsed just above, and
    // `manifest.version` came from a release that passed the same test. Numbers decide, not text
    // order or list order: 2.9.0, 2.10.0, 2.8.1 leaves 2.10.0. The comparison is strict, so of
    // equal versions the first stays.
    if (manifest.version.empty() || *is_newer_version(release.version, manifest.version)) {
      manifest.version = release.version;
    }
  }
  return manifest;
}

base::Result<void> ensure_release_key(std::string_view release_key) {
  if (release_key.empty()) return base::fail("This build trusts no release key");
  return {};
}

base::Result<void> verify_manifest_signature(std::span<const std::uint8_t> manifest,
                                             std::span<const std::uint8_t> signature, std::string_view release_key) {
  // Comes before the import so that an empty key gets its own message and not "Invalid release
  // key".
  if (auto trusted = ensure_release_key(release_key); !trusted) return trusted;
  auto key = op::import_public_key(base::as_bytes(release_key), op::DataEncoding::Armored);
  if (!key) return base::fail(base::Error(key.error().to_error().message()).context("Invalid release key"));
  op::Verifier verifier(op::shared_default_profile());
  // The verifier holds a pointer to `key`, so `key` must stay alive and in place until
  // `verify_detached` has returned.
  verifier.verification_keys.push_back(&*key);
  auto result = op::verify_detached(verifier, manifest, signature, op::DataEncoding::Auto);
  if (!result.ok()) {
    // The result may fail with no text of its own; the substitute keeps the error from having an
    // empty cause under its context.
    std::string message = result.message.empty() ? std::string("no valid signature") : result.message;
    return base::fail(base::Error(std::move(message)).context("Invalid manifest signature"));
  }
  return {};
}

base::Result<Manifest> read_signed_manifest(std::span<const std::uint8_t> manifest,
                                            std::span<const std::uint8_t> signature, std::string_view release_key) {
  if (auto checked = verify_manifest_signature(manifest, signature, release_key); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return parse_manifest(base::as_text(manifest));
}

std::string manifest_signature_url(std::string_view manifest_url) { return fmt::format("{}.sig", manifest_url); }

}  // namespace kivo::cli
