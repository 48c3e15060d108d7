// The environment of `run`: the process's variables overlaid by env files,
// and the scan for variables that hold secret references.
//
// An env file is read line by line ("\n", a "\r" before it dropped); each
// line is trimmed of Unicode White_Space. Empty lines and lines beginning
// with "#" are skipped; any other line is NAME=VALUE split at the first "=",
// both sides trimmed. A name is an ASCII letter or "_" followed by ASCII
// letters, digits and "_". A value loses one pair of surrounding apostrophes
// or double quotation marks and is otherwise taken as written: no escapes,
// no expansion, no inline comments, no "export" prefix. Lines that break
// these rules are skipped with a warning on standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace kivo::cli {

// One variable of the child's environment.
struct EnvironmentEntry {
  std::string name;
  std::string value;
};

// The child's environment once references are resolved, by name.
using SecretEnvironment = std::unordered_map<std::string, base::SecretString>;

// Receives each warning line (with its line break) as it occurs.
using WarningSink = std::function<void(std::string_view)>;

// The entries of one env file's text, in file order; `path` is the file's
// name as the user wrote it, for the warnings "Warning: Invalid line {} in
// {}: {}\n" and "Warning: Invalid variable name '{}' on line {} in {}.
// Skipping.\n", the line, the name and the path with their control
// characters escaped.
std::vector<EnvironmentEntry> parse_env_file_text(std::string_view text, std::string_view path,
                                                  const WarningSink& warn);

// The process environment in the order the system lists it (variables whose
// name or value is not UTF-8 are left out), then each file in turn: its
// entries replace every earlier variable of the same name (byte for byte)
// and are appended in file order. Fails with "Failed to read env file: {}"
// over the read error; later files are not read. Warnings go to `warn`.
base::Result<std::vector<EnvironmentEntry>> parse_env_file(const std::vector<std::string>& paths,
                                                           const WarningSink& warn);
// The list above with the process environment given.
base::Result<std::vector<EnvironmentEntry>> overlay_env_files(std::vector<EnvironmentEntry> variables,
                                                              const std::vector<std::string>& paths,
                                                              const WarningSink& warn);

// Variable name to reference text, for every variable whose value begins
// with "kivo://" and parses as a reference with a field (a later variable
// of a name replaces an earlier one). When any such value does not parse,
// fails with "Invalid secret references found in the following
// variables:\n{}": one line per variable, "  NAME: " and the error with its
// causes, the lines sorted.
base::Result<std::unordered_map<std::string, std::string>> report_invalid_env_references(
    const std::vector<EnvironmentEntry>& variables);

// Whether a value is taken for a reference: it begins with "kivo://", exactly.
bool holds_reference(std::string_view value);

}  // namespace kivo::cli
