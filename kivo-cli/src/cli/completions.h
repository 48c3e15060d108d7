// Shell completion scripts generated from the finished command tree.
//
// Every script offers, at each command of the path typed so far, the
// visible subcommands and the options with their help texts, and the words
// of value lists after an option that takes one. Hidden commands and hidden
// aliases are left out.
#pragma once

#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/value_lists.h"

namespace kivo::cli {

std::string generate_completions(const Command& root, CompletionShellArg shell, std::string_view bin_name);

}  // namespace kivo::cli
