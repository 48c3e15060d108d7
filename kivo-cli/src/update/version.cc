/*
 * Decides whether one version text is newer than another. `is_newer_version` parses both into
 * `Version`, where a single bad number or identifier fails the whole text, then orders them by the
 * three numbers, the pre-release and last the build.
 */
#include "update/version.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"

namespace kivo::cli {

namespace {

// A semantic version: numbers, then the dot-separated pre-release and build
// identifiers.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre, build;
};

bool valid_identifier(std::string_view id, bool numeric_rule) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  // A numeric pre-release identifier has no leading zero.
  return !(numeric_rule && base::all_ascii_digits(id) && id.size() > 1 && id.front() == '0');
}

// Empty identifiers fail, wherever the stray dot is: for "rc." the loop goes round once more with
// empty text, which `valid_identifier` refuses.
std::optional<std::vector<std::string>> split_identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (!valid_identifier(id, numeric_rule)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// A value beyond 64 bits fails and does not wrap: 18446744073709551616 is one too large. Empty
// text fails at the latest in `from_chars`, which finds no digits.
std::optional<std::uint64_t> version_number(std::string_view s) {
  if (!base::all_ascii_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Result<Version> parse_version(std::string_view text) {
  auto invalid = [&] { return base::fail(fmt::format("Invalid version: {}", text)); };
  Version v;
  std::string_view rest = text;
  // The build part is cut off first because it may contain hyphens: in "1.0.0+a-b" the dash
  // belongs to the build and must not start a pre-release. The pre-release may contain them too,
  // so the first dash left is the one that splits.
  auto plus = rest.find('+');
  if (plus != std::string_view::npos) {
    auto build = split_identifiers(rest.substr(plus + 1), false);
    if (!build) return invalid();
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  auto dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto pre = split_identifiers(rest.substr(dash + 1), true);
    if (!pre) return invalid();
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return invalid();
    auto n = version_number(rest.substr(0, dot));
    if (!n) return invalid();
    *parts[i] = *n;
    if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  }
  return v;
}

// Identifier lists: numeric identifiers compare as numbers and sort before
// alphanumeric ones; a shorter list that is a prefix sorts first.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = base::all_ascii_digits(a[i]), bn = base::all_ascii_digits(b[i]);
    if (an && bn) {
      // Identifiers have no length limit, so they are compared as digit text without conversion,
      // which could overflow. With leading zeros removed, the longer one is larger: "9" sorts
      // before "10". At equal length, text order is number order.
      auto x = a[i].find_first_not_of('0'), y = b[i].find_first_not_of('0');
      std::string_view xa = x == std::string::npos ? "" : std::string_view(a[i]).substr(x);
      std::string_view yb = y == std::string::npos ? "" : std::string_view(b[i]).substr(y);
      if (xa.size() != yb.size()) return xa.size() < yb.size() ? -1 : 1;
      if (int c = xa.compare(yb); c != 0) return c < 0 ? -1 : 1;
      // Equal values with different zeros, as in "1" and "01", still get an order, the shorter
      // first. Only build identifiers get here, since `parse_version` refuses such zeros in a
      // pre-release.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release sorts after its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Semantic versioning leaves the build out of precedence, but here it breaks the tie: "2.8.1+2"
  // is newer than "2.8.1+1", and both are newer than "2.8.1".
  return compare_identifiers(a.build, b.build);
}

}  // namespace

base::Result<bool> is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = KIVO_TRY(parse_version(candidate));
  auto b = KIVO_TRY(parse_version(current));
  // Strict, so equal versions give false, which is a value and not an error.
  return compare_versions(a, b) > 0;
}

}  // namespace kivo::cli
