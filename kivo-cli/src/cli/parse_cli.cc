#include "cli/parse_cli.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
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

void write_ignoring_failure(int fd, std::string_view text) {
  // A write to a pipe whose reader is gone raises SIGPIPE in the writing
  // thread, which would end the process with a status of its own. Block it
  // here, and discard it if the write raised it.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  bool was_pending = false;
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) == 0) {
    was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  base::write_all(fd, text);
  if (!was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == -1 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Cli parse_cli() {
  auto outcome = parse_args(base::command_line(), style_for(STDOUT_FILENO), style_for(STDERR_FILENO));
  if (Cli* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const ParseStop& stop = std::get<ParseStop>(outcome);
  // A failed write changes nothing: the status stays.
  write_ignoring_failure(stop.to_stderr ? STDERR_FILENO : STDOUT_FILENO, stop.text);
  base::request_exit(stop.status);
}

}  // namespace kivo::cli
