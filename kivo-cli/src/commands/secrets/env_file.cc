/*
 * Builds the list of environment variables from the process and from env files, and picks out the
 * values that are secret references. parse_env_file starts from the process environment and
 * overlay_env_files lays each file over it in the order of the paths, so a later file wins.
 * report_invalid_env_references then takes such a list and returns the references by variable
 * name, or one error naming each bad one. Malformed lines only produce a warning, while an
 * unreadable file or an invalid reference fails the call.
 */
#include "commands/secrets/env_file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>

#include "base/encoding.h"
#include "base/error_text.h"
#include "base/file.h"
#include "base/shown.h"
#include "base/text.h"
#include "commands/common/secret_ref.h"

extern char** environ;

namespace kivo::cli {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// `_A1` passes; `1A`, `A-B` and an empty name do not. The empty test must come before front().
bool is_valid_name(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name.front()) || name.front() == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

std::string_view unquote(std::string_view value) {
  // The size test keeps a lone quote character from matching itself as both ends. One matching
  // pair is removed and no escapes are processed: `'a b'` gives `a b`, while `'a"` stays as it is.
  if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::vector<EnvironmentEntry> process_environment() {
  std::vector<EnvironmentEntry> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The first `=` splits the entry, so a value may itself contain `=`.
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = text.substr(0, eq);
    std::string_view value = text.substr(eq + 1);
    // Entries that are not valid UTF-8 are left out of the list rather than failing it.
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    out.push_back({std::string(name), std::string(value)});
  }
  return out;
}

}  // namespace

bool holds_reference(std::string_view value) { return value.starts_with("kivo://"); }

std::vector<EnvironmentEntry> parse_env_file_text(std::string_view text, std::string_view path,
                                                  const WarningSink& warn) {
  std::vector<EnvironmentEntry> entries;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank and comment lines are skipped, so that warnings carry the line's real
    // position in the file.
    ++line_number;
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = base::trim_white_space(line);
    // A `#` starts a comment only at the front of a line: `A=1 # x` has the value `1 # x`.
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      warn(base::format_shown("Warning: Invalid line {} in {}: {}\n", line_number, path, line));
      continue;
    }
    const std::string_view name = base::trim_white_space(line.substr(0, eq));
    // A shell-style `export A=1` ends here, since its name would be `export A`.
    if (!is_valid_name(name)) {
      warn(base::format_shown("Warning: Invalid variable name '{}' on line {} in {}. Skipping.\n", name, line_number,
                              path));
      continue;
    }
    // Trimming comes before unquoting, so blanks inside quotes survive: `A = " x "` gives the name
    // `A` and the value ` x `. An empty value is kept, and so are repeated names, in file order.
    entries.push_back({std::string(name), std::string(unquote(base::trim_white_space(line.substr(eq + 1))))});
  }
  return entries;
}

base::Result<std::vector<EnvironmentEntry>> overlay_env_files(std::vector<EnvironmentEntry> variables,
                                                              const std::vector<std::string>& paths,
                                                              const WarningSink& warn) {
  for (const std::string& path : paths) {
    auto text = base::read_text_file(path);
    if (!text) return base::fail(std::move(text.error()).context(fmt::format("Failed to read env file: {}", path)));
    std::vector<EnvironmentEntry> entries = parse_env_file_text(*text, path, warn);
    // These views point into `entries`, so the old variables must be erased before the entries are
    // moved out below.
    std::unordered_set<std::string_view> names;
    for (const auto& entry : entries) names.insert(entry.name);
    // Replaced variables go to the end: `A=1, B=2` overlaid with `A=3` becomes `B=2, A=3`. Erasing
    // first also keeps the new entries from being removed by their own names.
    std::erase_if(variables, [&](const EnvironmentEntry& v) { return names.contains(v.name); });
    for (auto& entry : entries) variables.push_back(std::move(entry));
  }
  return variables;
}

base::Result<std::vector<EnvironmentEntry>> parse_env_file(const std::vector<std::string>& paths,
                                                           const WarningSink& warn) {
  return overlay_env_files(process_environment(), paths, warn);
}

base::Result<std::unordered_map<std::string, std::string>> report_invalid_env_references(
    const std::vector<EnvironmentEntry>& variables) {
  std::unordered_map<std::string, std::string> references;
  std::vector<std::string> errors;
  for (const auto& variable : variables) {
    if (!holds_reference(variable.value)) continue;
    auto parsed = parse_secret_reference(variable.value);
    if (!parsed) {
      // Bad references are collected instead of returned at once, so that one run reports them
      // all.
      errors.push_back(fmt::format("  {}: {}", variable.name, base::format_with_causes(parsed.error())));
      continue;
    }
    references.insert_or_assign(variable.name, variable.value);
  }
  if (!errors.empty()) {
    // Each text begins with its variable's name, so sorting makes the message independent of the
    // order of the variables.
    std::sort(errors.begin(), errors.end());
    return base::fail(
        fmt::format("Invalid secret references found in the following variables:\n{}", fmt::join(errors, "\n")));
  }
  return references;
}

}  // namespace kivo::cli
