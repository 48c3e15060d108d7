// Matches process arguments against a command tree.
//
// Grammar, at each command of the path:
// - "--name" or "--name=value" names an option by its long name or an alias;
//   "-x", "-xvalue", "-x=value" and clusters of flags ("-fy") by short name.
// - A value-taking option takes the attached value, or else the next word
//   unless that word begins with "-" (a lone "-" is a value). An option with
//   an optional value takes only an attached value.
// - A plain word selects a subcommand (by name or alias, or `help`) when
//   the command has subcommands, else fills the next positional argument.
// - After "--" every word is positional; an argument marked last accepts
//   words only there.
// - "-h"/"--help" print help (short and long form), "-V"/"--version" the
//   version where the command declares one.
// Options belong to the command whose name precedes them; there are no
// global options.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/help.h"

namespace kivo::cli {

// What ends the process inside parsing: a help page or the version (status
// 0, standard output), or a usage error (status 2, standard error; also the
// help of a grouping command given nothing).
struct ParseStop {
  int status = 2;
  bool to_stderr = true;
  std::string text;
};

struct MatchSettings {
  std::string bin_name = "kivo-cli";  // shown in usage lines
  Style out_style;                    // for text on standard output
  Style err_style;                    // for text on standard error
};

// Matches `args` (the process arguments without the program path).
std::expected<ArgMatches, ParseStop> match_args(const Command& root, const std::vector<std::string>& args,
                                                const MatchSettings& settings);

// How similar two words are, from 0 to 1 (Jaro similarity); the suggestion
// for a mistyped word is the most similar candidate at or above 0.7.
double word_similarity(std::string_view a, std::string_view b);

}  // namespace kivo::cli
