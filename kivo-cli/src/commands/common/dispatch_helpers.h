// Small services of the command dispatcher and a few command flows: the
// error contexts of the atomic output-file write, the file-mode parser, the
// environment merge of `run`, the extra-password check of a stored session,
// the group listing entry, two error builders and the description of the
// operating system for the User-Agent header.
#pragma once

#include <sys/utsname.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "base/sync.h"
#include "kivo/api/organization.h"
#include "kivo/auth/store.h"

namespace kivo::cli {

// --- Error contexts of the atomic write (temporary file beside the target,
// flushed, renamed over it). Each passes success through and wraps an I/O
// error under its message.

template <class T>
base::Result<T> temp_file_create_context(base::Result<T> step, const std::filesystem::path& temp_path) {
  return base::with_context(std::move(step), "Failed to create temp file: " + temp_path.string());
}
template <class T>
base::Result<T> temp_file_write_context(base::Result<T> step, const std::filesystem::path& temp_path) {
  return base::with_context(std::move(step), "Failed to write to temp file: " + temp_path.string());
}
template <class T>
base::Result<T> temp_file_sync_context(base::Result<T> step, const std::filesystem::path& temp_path) {
  return base::with_context(std::move(step), "Failed to sync temp file: " + temp_path.string());
}
template <class T>
base::Result<T> temp_file_rename_context(base::Result<T> step, const std::filesystem::path& target_path) {
  return base::with_context(std::move(step), "Failed to rename temp file to " + target_path.string());
}

// --- The cache of a secret resolver: values by reference, shared by the
// resolver's copies, one user at a time.
template <class Key, class Value, class Hash = std::hash<Key>>
struct SecretCache {
  base::AsyncMutex lock;
  std::unordered_map<Key, Value, Hash> values;
};

template <class Key, class Value, class Hash = std::hash<Key>>
std::shared_ptr<SecretCache<Key, Value, Hash>> new_secret_cache() {
  return std::make_shared<SecretCache<Key, Value, Hash>>();
}

// --- File modes

// "600", " 600 ", "0o600" and the like, 000 to 777. Errors quote `text` as
// given: "Invalid file mode '{}': expected octal digits (e.g. 600)",
// "Invalid octal file mode '{}': {}" (too many digits), "Invalid file mode
// '{}': must be between 000 and 777 (octal)".
base::Result<std::uint32_t> parse_octal_mode(std::string_view text);
base::Error octal_mode_overflow_error(std::string_view text, std::string_view parse_error);

// --- The environment of `run`'s child

struct EnvironmentEntry {
  std::string name;
  std::string value;
};

using SecretEnvironment = std::unordered_map<std::string, base::SecretString>;

// The entries by name, a later entry replacing an earlier one, each value
// replaced by the override of its name where there is one (names compared
// byte for byte). Overrides without an entry of their name are left out.
SecretEnvironment collect_with_overrides(std::vector<EnvironmentEntry> entries, SecretEnvironment overrides);

// --- Sessions

// Whether the stored session still lacks the "kivo" scope that the service
// grants once the extra password has been given: false without a stored
// authentication, true for one without access tokens or with an empty scope
// list.
bool has_no_kivo_entry(const auth::SessionStoreState& state);

// --- Listings

api::GroupListEntry group_entry_from_response(api::GroupResponse group);

// --- Error builders

// "Task join error: {}" with the failure's own text; a null pointer stands
// for a cancelled task.
base::Error make_error_with_context(std::exception_ptr join_failure);
// "Failed to create masking regex: {}".
base::Error masking_regex_error(std::string_view compile_error);

// --- The operating system, for the User-Agent header

struct OsPlatformInfo {
  std::string os_name;
  std::string os_version;
  bool operator==(const OsPlatformInfo&) const = default;
};

// The system's name and release as uname(2) gives them, built once per
// process; a copy each call.
OsPlatformInfo os_platform_info();
// The description from one uname answer, or the fallback ("Unknown",
// "10.0.0") when there is none.
OsPlatformInfo os_platform_info_from(const struct utsname* answer);

}  // namespace kivo::cli
