// Help pages, usage lines and usage-error messages of the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"

namespace kivo::cli {

// Terminal styling of help and error text; off unless the stream is a terminal.
struct Style {
  bool on = false;
  std::string heading(std::string_view text) const;
  std::string literal(std::string_view text) const;
  std::string error(std::string_view text) const;
};

// Whether text written to `fd` should be styled.
Style style_for(int fd);

// The usage line of `cmd` without the "Usage: " label; `prefix` is the
// program name followed by the path of subcommand names down to `cmd`.
std::string render_usage(const Command& cmd, std::string_view prefix);

// The help page of `cmd`. The long form (`--help`) shows the long
// description where the command has one; the short form (`-h`) its about
// text. Hidden commands and hidden aliases are never listed.
std::string render_help(const Command& cmd, std::string_view prefix, bool long_form, const Style& style);

// A usage error: "error: " and the message, an optional tip, the usage line
// and a pointer to the help.
std::string render_error(std::string_view message, std::optional<std::string> tip, std::string_view usage,
                         const Style& style);

}  // namespace kivo::cli
