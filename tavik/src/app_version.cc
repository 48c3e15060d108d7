#include "tavik/app_version.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "try.h"

namespace tavik {

namespace {

// The service's client applications, in their fixed order. Configuration of
// this build: a build for another service lists its own, keeping "kivo".
constexpr std::array<std::string_view, 12> kProducts = {"account", "aster", "birch", "cedar",   "dune", "elm",
                                                        "fjord",   "grove", "heath", "juniper", "kivo", "sedge"};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// A cursor over a version text with the parser's positions named in errors.
class SemverParser {
 public:
  explicit SemverParser(std::string_view text) : text_(text) {}

  base::Result<SemVersion> parse() {
    if (text_.empty()) return base::fail("empty string, expected a semver version");
    SemVersion v;
    v.major = KIVO_TRY(number("major version number"));
    TAVIK_CHECK(dot("major version number"));
    v.minor = KIVO_TRY(number("minor version number"));
    TAVIK_CHECK(dot("minor version number"));
    v.patch = KIVO_TRY(number("patch version number"));
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
      v.pre = KIVO_TRY(identifiers("pre-release identifier", true));
    }
    if (pos_ < text_.size() && text_[pos_] == '+') {
      ++pos_;
      v.build = KIVO_TRY(identifiers("build metadata", false));
    }
    if (pos_ < text_.size()) {
      std::string_view after = !v.build.empty() ? "build metadata"
                               : !v.pre.empty() ? "pre-release identifier"
                                                : "patch version number";
      return base::fail(fmt::format("unexpected character '{}' after {}", text_[pos_], after));
    }
    return v;
  }

 private:
  base::Result<std::uint64_t> number(std::string_view what) {
    if (pos_ >= text_.size()) return base::fail(fmt::format("unexpected end of input while parsing {}", what));
    if (!is_digit(text_[pos_])) {
      return base::fail(fmt::format("unexpected character '{}' while parsing {}", text_[pos_], what));
    }
    std::size_t start = pos_;
    std::uint64_t value = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      std::uint64_t digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (value > (UINT64_MAX - digit) / 10) return base::fail(fmt::format("value of {} exceeds u64::MAX", what));
      value = value * 10 + digit;
      ++pos_;
    }
    if (text_[start] == '0' && pos_ - start > 1) return base::fail(fmt::format("invalid leading zero in {}", what));
    return value;
  }

  base::Result<void> dot(std::string_view after) {
    if (pos_ >= text_.size()) return base::fail(fmt::format("unexpected end of input while parsing {}", after));
    if (text_[pos_] != '.') {
      return base::fail(fmt::format("unexpected character '{}' after {}", text_[pos_], after));
    }
    ++pos_;
    return {};
  }

  base::Result<std::string> identifiers(std::string_view what, bool numeric_rule) {
    std::size_t start = pos_;
    for (;;) {
      std::size_t seg_start = pos_;
      while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
      std::string_view seg = text_.substr(seg_start, pos_ - seg_start);
      if (seg.empty()) {
        if (pos_ >= text_.size() && seg_start == start) {
          return base::fail(fmt::format("unexpected end of input while parsing {}", what));
        }
        return base::fail(fmt::format("empty identifier segment in {}", what));
      }
      if (numeric_rule && seg.size() > 1 && seg[0] == '0' && std::all_of(seg.begin(), seg.end(), is_digit)) {
        return base::fail(fmt::format("invalid leading zero in {}", what));
      }
      if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        continue;
      }
      break;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::span<const std::string_view> products() { return kProducts; }
std::string_view default_product() { return kProducts[0]; }

base::Result<SemVersion> parse_semver(std::string_view text) { return SemverParser(text).parse(); }

base::Result<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return base::fail("cannot parse integer from empty string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (!is_digit(c)) return base::fail("invalid digit found in string");
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return base::fail("number too large to fit in target type");
  return value;
}

std::string AppVersion::text() const {
  if (other) return "Other";
  std::string out = platform + "-" + product;
  if (suffix) out += "-" + *suffix;
  out += fmt::format("@{}.{}.{}", version.major, version.minor, version.patch);
  if (build_number) out += fmt::format(".{}", *build_number);
  if (!version.pre.empty()) out += "-" + version.pre;
  if (!version.build.empty()) out += "+" + version.build;
  return out;
}

base::Result<AppVersion> parse_app_version(std::string_view text) {
  AppVersion app;
  if (text.size() == 5 && base::to_ascii_lower(text) == "other") {
    app.other = true;
    return app;
  }
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) return base::fail(fmt::format("incomplete app version: {}", text));
  std::string_view name = text.substr(0, at);
  std::string_view version = text.substr(at + 1);

  std::vector<std::string_view> parts = split(name, '-');
  if (parts.size() != 2 && parts.size() != 3) return base::fail(fmt::format("invalid name: {}", name));
  app.platform = base::to_ascii_lower(parts[0]);
  std::string product = base::to_ascii_lower(parts[1]);
  if (std::find(kProducts.begin(), kProducts.end(), product) == kProducts.end()) {
    return base::fail(fmt::format("invalid product: {}", parts[1]));
  }
  app.product = std::move(product);
  if (parts.size() == 3) app.suffix = std::string(parts[2]);

  std::string_view rest = version;
  std::string_view meta;
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    meta = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3 && core.size() != 4) return base::fail(fmt::format("incomplete semver: {}", rest));
  std::string semver = fmt::format("{}.{}.{}", core[0], core[1], core[2]);
  if (has_pre) semver += fmt::format("-{}", pre);
  if (version.find('+') != std::string_view::npos) semver += fmt::format("+{}", meta);
  app.version = KIVO_TRY(parse_semver(semver));
  if (core.size() == 4) app.build_number = KIVO_TRY(parse_u64(core[3]));
  return app;
}

}  // namespace tavik
