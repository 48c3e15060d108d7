// From the process arguments to the `Cli` record.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"
#include "cli/matcher.h"

namespace kivo::cli {

// Parses `argv` (the program path first) against a freshly built command
// tree: the `Cli`, or the text and status that end the process (help and
// version on standard output with status 0, usage errors on standard error
// with status 2). Usage lines name the program by the file name of argv[0].
std::variant<Cli, ParseStop> parse_args(const std::vector<std::string>& argv, Style out_style = {},
                                        Style err_style = {});

// Parses the process's own arguments. Help, version and usage errors are
// written to their stream and end the process (`base::ExitRequest`); the
// caller only ever sees a complete `Cli`.
Cli parse_cli();

// The program name shown in usage lines: the file-name part of argv[0].
std::string program_name(const std::vector<std::string>& argv);

}  // namespace kivo::cli
