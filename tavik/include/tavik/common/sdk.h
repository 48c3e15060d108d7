// The software components that declare themselves to the service in
// "x-qz-sdk-versions": the library's own entry last, at most 512 bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavik {

struct SdkVersion {
  std::string name;     // lower case, [a-z0-9-]
  std::string version;  // three or four dot-separated decimal segments

  // "name@version"
  std::string text() const { return name + "@" + version; }
  bool operator==(const SdkVersion&) const = default;
};

// Checks the name ("Component name wrong format: Requires [a-z0-9-] only"),
// then the version's segments ("segments MUST be numeric only") and their
// count ("not enough or too many version segments: MAJOR.MINOR.PATCH or
// MAJOR.MINOR.PATCH.BUILD are supported"). The name is stored lower-cased.
base::Result<SdkVersion> sdk_version_new(std::string_view name, std::string_view version);
// "name@version"; a text without "@" is "SDK format is `name`@`version`".
base::Result<SdkVersion> parse_sdk_version(std::string_view text);

// The library's own entry, tavik@7.0.0.
const SdkVersion& own_sdk_version();

inline constexpr std::size_t kSdkVersionsHeaderLimit = 512;

struct SdkVersionsHeader {
  std::string text;
  bool several_entries = false;  // an SDK besides the library itself is registered
};

// The registered entries in their order, then the library's own, joined by
// ","; fails with `SdkVersionHeaderTooLarge` above 512 bytes.
base::Result<SdkVersionsHeader> build_sdk_versions_header(const std::vector<SdkVersion>& registered);

// A set of registered entries, each at most once.
class SdkSet {
 public:
  void insert(SdkVersion entry);
  const std::vector<SdkVersion>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<SdkVersion> entries_;
};

}  // namespace tavik
