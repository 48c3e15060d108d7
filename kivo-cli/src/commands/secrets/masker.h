// The masking of `run`'s output: every occurrence of a resolved secret in a
// line of the child's output becomes "<concealed by Ostrel Kivo>".
//
// The secrets are matched as literal bytes, all of them in one pass over the
// text: at the leftmost position where any secret begins, the longest secret
// found there is hidden, and the search goes on after it. That is what one
// regular expression of all secrets, longest first, matched leftmost-first,
// finds; the expression is still compiled once, so that a set of secrets the
// engine refuses fails as it always has. A value is masked only when its
// escaped form is longer than 4 bytes: a secret of four letters is shown as
// it is, a four-character secret with a character that needs escaping is
// masked. Lines are matched one by one, so a secret that contains a line
// break is never masked, and neither is a secret that the child splits
// across two lines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "commands/secrets/env_file.h"

namespace kivo::cli {

inline constexpr std::string_view kConcealedText = "<concealed by Ostrel Kivo>";

// The secrets to hide, immutable and shared by the copiers' copies.
class OutputMasker {
 public:
  struct Secrets;
  explicit OutputMasker(std::shared_ptr<const Secrets> secrets) : secrets_(std::move(secrets)) {}

  // Appends `lines` (complete lines, each ending in "\n", a "\r" before it
  // already removed) to `out` with every match replaced. The same as
  // masking line by line: no secret holds a line break.
  void append_masked(std::string_view lines, base::ZeroingString& out) const;

  // Where `append_masked` replaces: each match's offset in `lines` and its
  // length, in order, appended to `out`.
  struct Match {
    std::size_t offset;
    std::size_t size;
  };
  void find_matches(std::string_view lines, std::vector<Match>& out) const;

 private:
  std::shared_ptr<const Secrets> secrets_;
};

// The text of `value` with a backslash before each of \ . + * ? ( ) | [ ] {
// } ^ $ # & - ~.
std::string escape_for_pattern(std::string_view value);

// No masker when no value qualifies. Values are those of the final
// environment whose names held a reference (a value beginning with
// "kivo://" that parses as one, field or not) in the variable list. Fails
// with "Failed to create masking regex: {}".
base::Result<std::optional<OutputMasker>> build_output_masker(const SecretEnvironment& final_environment,
                                                              const std::vector<EnvironmentEntry>& variables);
// The same with the names that held a reference known already (a caller
// that has parsed every reference need not parse them again).
base::Result<std::optional<OutputMasker>> build_output_masker(
    const SecretEnvironment& final_environment, const std::unordered_set<std::string_view>& held_references);

// "Failed to create masking regex: {}".
base::Error masking_regex_error(std::string_view compile_error);

// Compiles `pattern` (escaped secrets joined by "|", in parentheses) with
// the engine's limits and drops it: fails with `masking_regex_error` of the
// kind of failure when the engine cannot take it.
base::Result<void> check_masking_pattern(std::string_view pattern);

// A pattern of escaped secrets up to this size always compiles (each byte
// is one instruction, far below the engine's memory limit): the masker
// leaves such a pattern unchecked.
inline constexpr std::size_t kMaskingPatternAlwaysFits = 64 << 10;

}  // namespace kivo::cli
