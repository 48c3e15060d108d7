#include "cli/parse_cli.h"

#include <unistd.h>

#include "base/encoding.h"
#include "base/output.h"
#include "base/process.h"
#include "cli/command_tree.h"
#include "cli/from_matches.h"
#include "cli/help.h"

namespace kivo::cli {

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "kivo-cli";
  std::string_view path = argv[0];
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "kivo-cli";
  return base::utf8_lossy(path);
}

std::variant<Cli, ParseStop> parse_args(const std::vector<std::string>& argv, Style out_style, Style err_style) {
  MatchSettings settings{program_name(argv), out_style, err_style};
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  std::expected<ArgMatches, ParseStop> matches;
  {
    Command definition = build_cli_command();
    matches = match_args(definition, args, settings);
  }
  if (!matches) return std::move(matches.error());
  auto cli = cli_from_arg_matches(*matches);
  if (cli) return std::move(*cli);
  // The records and the tree disagree: render the conversion error with the
  // usage of a freshly built definition.
  Command fresh = build_cli_command();
  return ParseStop{
      2, true, render_error(cli.error().message(), std::nullopt, render_usage(fresh, settings.bin_name), err_style)};
}

Cli parse_cli() {
  auto outcome = parse_args(base::command_line(), style_for(STDOUT_FILENO), style_for(STDERR_FILENO));
  if (Cli* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const ParseStop& stop = std::get<ParseStop>(outcome);
  if (stop.to_stderr) {
    base::write_stderr(stop.text);
  } else if (auto written = base::write_stdout(stop.text); !written) {
    // Help or a version that did not reach standard output is a failed command.
    base::write_stderr(base::format_error_report(written.error()));
    base::request_exit(1);
  }
  base::request_exit(stop.status);
}

}  // namespace kivo::cli
