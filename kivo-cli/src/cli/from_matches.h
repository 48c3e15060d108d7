// Conversion of parsed matches into the command records.
//
// Every conversion follows the same steps at every level: take the chosen
// subcommand out of the matches ("a subcommand is required but one was not
// provided" when there is none), compare its name exactly with the names of
// the level ("the subcommand '{}' wasn't recognized"), and read the fields
// of the chosen variant in the order of its field list (cli/record_fields.h),
// taking each value out by its id: an optional member is absent when its id
// is, a list takes every value, any other member is required. A required field that is absent fails with "the following
// required argument was not provided: {id}"; the first such field ends the conversion. Errors carry the `CliError` tag
// with their kind. A value whose type differs from the record's is a fault of the program (`ArgMismatch`).
#pragma once

#include "base/result.h"
#include "cli/args.h"
#include "cli/commands.h"

namespace kivo::cli {

base::Result<Cli> cli_from_arg_matches(ArgMatches& matches);

}  // namespace kivo::cli
