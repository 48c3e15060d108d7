#include "commands/secrets/masker.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "commands/secrets/env_file.h"
#include "commands/common/secret_ref.h"

namespace kivo::cli {

base::Error masking_regex_error(std::string_view compile_error) {
  return base::Error(fmt::format("Failed to create masking regex: {}", compile_error));
}

namespace {

constexpr std::size_t kMinimumEscapedLength = 5;

constexpr std::string_view kEscaped = "\\.+*?()|[]{}^$#&-~";

}  // namespace

std::string escape_for_pattern(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (kEscaped.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void OutputMasker::append_masked(std::string_view lines, base::ZeroingString& out) const {
  const re2::RE2& re = *expression_;
  re2::StringPiece text(lines.data(), lines.size());
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos < lines.size() && re.Match(text, pos, lines.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<std::size_t>(match.data() - lines.data());
    out.append(lines.data() + pos, start - pos);
    out.append(kConcealedText);
    pos = start + match.size();
  }
  out.append(lines.data() + pos, lines.size() - pos);
}

base::Result<std::optional<OutputMasker>> build_output_masker(const SecretEnvironment& final_environment,
                                                              const std::vector<EnvironmentEntry>& variables) {
  std::unordered_set<std::string_view> held_references;
  for (const auto& variable : variables) {
    if (holds_reference(variable.value) && parse_reference_uri(variable.value)) held_references.insert(variable.name);
  }

  std::vector<base::SecretString> alternatives;
  for (const auto& [name, value] : final_environment) {
    if (!held_references.contains(name)) continue;
    // Lines never hold a line break, so such a value can never match.
    if (value.view().find('\n') != std::string_view::npos) continue;
    base::SecretString escaped = base::SecretString::take(escape_for_pattern(value.view()));
    if (escaped.size() < kMinimumEscapedLength) continue;
    alternatives.push_back(std::move(escaped));
  }
  if (alternatives.empty()) return std::optional<OutputMasker>{};

  // Longest first, so that of two secrets where one begins the other the
  // longer is hidden whole.
  std::sort(alternatives.begin(), alternatives.end(), [](const base::SecretString& a, const base::SecretString& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a.view() < b.view();
  });
  base::SecretString pattern("(");
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) pattern.push_back('|');
    pattern.append(alternatives[i].view());
  }
  pattern.push_back(')');

  re2::RE2::Options options;
  // The child's output is matched as bytes, whatever its encoding; the
  // secrets' UTF-8 bytes are literal bytes of the pattern.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  auto expression = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.view().data(), pattern.size()), options);
  if (!expression->ok()) {
    // The engine's text names the failing part of the pattern, which is
    // secret: keep only the kind of failure.
    std::string_view reason = expression->error();
    reason = reason.substr(0, reason.find(':'));
    return base::fail(masking_regex_error(reason));
  }
  return std::optional<OutputMasker>(OutputMasker(std::move(expression)));
}

}  // namespace kivo::cli
