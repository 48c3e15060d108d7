#include "tavik/common/sdk.h"

#include <algorithm>

#include "base/text.h"
#include "tavik/error.h"

namespace tavik {

base::Result<SdkVersion> sdk_version_new(std::string_view name, std::string_view version) {
  bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!name_ok) return base::fail("Component name wrong format: Requires [a-z0-9-] only");
  std::size_t segments = 1;
  for (char c : version) {
    if (c == '.') {
      ++segments;
    } else if (c < '0' || c > '9') {
      return base::fail("segments MUST be numeric only");
    }
  }
  if (segments != 3 && segments != 4) {
    return base::fail(
        "not enough or too many version segments: MAJOR.MINOR.PATCH or MAJOR.MINOR.PATCH.BUILD are supported");
  }
  return SdkVersion{base::to_ascii_lower(name), std::string(version)};
}

base::Result<SdkVersion> parse_sdk_version(std::string_view text) {
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) return base::fail("SDK format is `name`@`version`");
  return sdk_version_new(text.substr(0, at), text.substr(at + 1));
}

const SdkVersion& own_sdk_version() {
  // Made once, with the same checks as every other entry.
  static const SdkVersion own = *sdk_version_new("tavik", "7.0.0");
  return own;
}

base::Result<SdkVersionsHeader> build_sdk_versions_header(const std::vector<SdkVersion>& registered) {
  SdkVersionsHeader header;
  header.text.reserve(kSdkVersionsHeaderLimit);
  for (const SdkVersion& entry : registered) {
    header.text += entry.text();
    header.text += ',';
  }
  header.text += own_sdk_version().text();
  if (header.text.size() > kSdkVersionsHeaderLimit) return base::fail(sdk_version_header_too_large());
  header.several_entries = !registered.empty();
  return header;
}

void SdkSet::insert(SdkVersion entry) {
  if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) entries_.push_back(std::move(entry));
}

}  // namespace tavik
