/*
 * Gives the command dispatcher small, mostly independent services: parsing a file mode, merging
 * environment entries with overrides, converting a group response, building errors and describing
 * the operating system. Inputs taken by value are consumed, with their strings moved into the
 * result where possible. The only state kept between calls is the operating system description,
 * built on first use.
 */
#include "commands/common/dispatch_helpers.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "base/text.h"
#include "kivo/auth/web_login.h"

namespace kivo::cli {

namespace {
constexpr std::uint32_t kMaxFileMode = 0777;
}

base::Error octal_mode_overflow_error(std::string_view text, std::string_view parse_error) {
  return base::Error(fmt::format("Invalid octal file mode '{}': {}", text, parse_error));
}

base::Result<std::uint32_t> parse_octal_mode(std::string_view text) {
  std::string_view digits = base::trim_white_space(text);
  // Quotes `text` as the user gave it, not the trimmed digits.
  auto not_octal = [&] { return base::fail(fmt::format("Invalid file mode '{}': expected octal digits (e.g. 600)", text)); };
  // A bare "0o" must be refused here, or it would pass the loop with no digits and parse as mode
  // 0.
  if (digits.empty() || digits == "0o") return not_octal();
  if (digits.starts_with("0o")) digits.remove_prefix(2);
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '7') return not_octal();
    // "600" goes 6, 48, 384, which is 0600.
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffu) overflow = true;
    // Holding the value at 32 bits keeps the next multiplication within 64 bits however long the
    // input is. A later bad character still gives the "expected octal digits" error instead of the
    // overflow one.
    if (overflow) value = 0xffffffffu;  // keeps checking the remaining characters
  }
  // Must come before the range check, which the clamped value would also fail, with a different
  // message.
  if (overflow) return std::unexpected(octal_mode_overflow_error(text, "number too large to fit in target type"));
  if (value > kMaxFileMode) {
    return base::fail(fmt::format("Invalid file mode '{}': must be between 000 and 777 (octal)", text));
  }
  return static_cast<std::uint32_t>(value);
}

SecretEnvironment collect_with_overrides(std::vector<EnvironmentEntry> entries, SecretEnvironment overrides) {
  SecretEnvironment out;
  out.reserve(entries.size());
  for (EnvironmentEntry& entry : entries) {
    // The lookup needs the name before it is moved into the map below. The override is cloned, not
    // moved, because a later entry may have the same name and need it again.
    auto override_it = overrides.find(entry.name);
    base::SecretString value =
        override_it != overrides.end() ? override_it->second.clone() : base::SecretString(entry.value);
    // The plain copy may hold a secret reference's text or a secret itself.
    std::fill(entry.value.begin(), entry.value.end(), '\0');
    out.insert_or_assign(std::move(entry.name), std::move(value));
  }
  return out;
}

// The `auth::` qualifier matters: the bare name would find this function itself.
bool has_no_kivo_entry(const auth::SessionStoreState& state) { return auth::has_no_kivo_entry(state); }

api::GroupListEntry group_entry_from_response(api::GroupResponse group) {
  std::optional<std::string> email;
  if (group.address) email = std::move(group.address->email);
  return api::GroupListEntry{std::move(group.id), std::move(group.name), std::move(email)};
}

base::Error make_error_with_context(std::exception_ptr join_failure) {
  std::string text = "task was cancelled";
  if (join_failure) {
    try {
      // Rethrowing is how the pointer's exception is reached; one not derived from
      // `std::exception` has no text to add.
      std::rethrow_exception(join_failure);
    } catch (const std::exception& e) {
      text = fmt::format("task panicked: {}", e.what());
    } catch (...) {
      text = "task panicked";
    }
  }
  return base::Error(fmt::format("Task join error: {}", text));
}

base::Error masking_regex_error(std::string_view compile_error) {
  return base::Error(fmt::format("Failed to create masking regex: {}", compile_error));
}

OsPlatformInfo os_platform_info_from(const struct utsname* answer) {
  if (answer == nullptr) return OsPlatformInfo{"Unknown", "10.0.0"};
  // The uname fields are fixed-size arrays, so the length is bounded by the array and not left to
  // a terminator alone.
  auto field = [](const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); };
  return OsPlatformInfo{field(answer->sysname, sizeof answer->sysname), field(answer->release, sizeof answer->release)};
}

OsPlatformInfo os_platform_info() {
  // Initialised once, even with concurrent first calls. A failed `uname` is remembered too, as the
  // fallback, for the rest of the process.
  static const OsPlatformInfo info = [] {
    struct utsname answer {};
    return os_platform_info_from(uname(&answer) == 0 ? &answer : nullptr);
  }();
  return info;
}

}  // namespace kivo::cli
