#include "cli/help.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace kivo::cli {
namespace {

constexpr std::string_view kHelpHelp = "Print help";
constexpr std::string_view kHelpHelpMore = "Print help (see more with '--help')";
constexpr std::string_view kVersionHelp = "Print version";
constexpr std::string_view kHelpCommandHelp = "Print this help or the help of the given subcommand(s)";

struct Row {
  std::string left;  // unstyled, for the width
  std::string left_styled;
  std::string help;
};

std::string arg_left(const Arg& a) {
  if (a.is_positional()) return a.display();
  std::string out = a.short_name() ? fmt::format("-{}", *a.short_name()) : "";
  if (a.long_name()) {
    out += a.short_name() ? ", " : "    ";
    out += "--" + *a.long_name();
  }
  if (a.takes_value()) {
    out += a.is_optional_value() ? fmt::format("[=<{}>]", a.value_name()) : fmt::format(" <{}>", a.value_name());
  }
  return out;
}

std::string arg_help(const Arg& a) {
  std::vector<std::string> parts;
  if (!a.help().empty()) parts.push_back(a.help());
  std::vector<std::string> visible;
  for (const NameAlias& alias : a.aliases()) {
    if (!alias.hidden) visible.push_back("--" + alias.name);
  }
  if (!visible.empty()) parts.push_back(fmt::format("[aliases: {}]", fmt::join(visible, ", ")));
  if (a.default_value()) parts.push_back(fmt::format("[default: {}]", *a.default_value()));
  if (!a.words().empty()) parts.push_back(fmt::format("[possible values: {}]", fmt::join(a.words(), ", ")));
  return fmt::format("{}", fmt::join(parts, " "));
}

void write_rows(std::string& out, const std::vector<Row>& rows, std::size_t width) {
  for (const Row& r : rows) {
    out += "  " + r.left_styled;
    if (!r.help.empty()) {
      out.append(width - r.left.size() + 2, ' ');
      out += r.help;
    }
    out += '\n';
  }
}

std::size_t width_of(const std::vector<Row>& rows) {
  std::size_t w = 0;
  for (const Row& r : rows) w = std::max(w, r.left.size());
  return w;
}

}  // namespace

std::string Style::heading(std::string_view text) const {
  return on ? fmt::format("\x1b[1m\x1b[4m{}\x1b[0m", text) : std::string(text);
}
std::string Style::literal(std::string_view text) const {
  return on ? fmt::format("\x1b[1m{}\x1b[0m", text) : std::string(text);
}
std::string Style::error(std::string_view text) const {
  return on ? fmt::format("\x1b[1m\x1b[31m{}\x1b[0m", text) : std::string(text);
}

Style style_for(int fd) { return Style{::isatty(fd) == 1}; }

std::string render_usage(const Command& cmd, std::string_view prefix) {
  std::string out(prefix);
  bool any_optional_option = false;
  for (const Arg& a : cmd.args()) {
    if (!a.is_positional() && !a.is_required()) any_optional_option = true;
  }
  if (any_optional_option) out += " [OPTIONS]";
  for (const Arg& a : cmd.args()) {
    if (!a.is_positional() && a.is_required()) out.append(" ").append(a.display());
  }
  for (const Arg& a : cmd.args()) {
    if (!a.is_positional()) continue;
    out.append(a.is_last() ? " -- " : " ").append(a.display());
  }
  if (cmd.has_subcommands()) out += cmd.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string render_help(const Command& cmd, std::string_view prefix, bool long_form, const Style& style) {
  std::string out;
  const std::string& about = long_form && !cmd.long_about().empty() ? cmd.long_about() : cmd.about();
  if (!about.empty()) out += about + "\n\n";
  out += style.heading("Usage:") + " " + render_usage(cmd, prefix) + "\n";

  if (cmd.has_subcommands()) {
    std::vector<Row> rows;
    for (const Command& sub : cmd.subcommands()) {
      if (sub.is_hidden()) continue;
      rows.push_back({sub.name(), style.literal(sub.name()), sub.about()});
    }
    rows.push_back({"help", style.literal("help"), std::string(kHelpCommandHelp)});
    out.append("\n").append(style.heading("Commands:")).append("\n");
    write_rows(out, rows, width_of(rows));
  }

  std::vector<Row> positionals, options;
  for (const Arg& a : cmd.args()) {
    std::string left = arg_left(a);
    (a.is_positional() ? positionals : options).push_back({left, style.literal(left), arg_help(a)});
  }
  bool has_long = !cmd.long_about().empty();
  std::string help_left = "-h, --help";
  options.push_back(
      {help_left, style.literal(help_left), std::string(has_long && !long_form ? kHelpHelpMore : kHelpHelp)});
  if (cmd.version()) {
    std::string v = "-V, --version";
    options.push_back({v, style.literal(v), std::string(kVersionHelp)});
  }
  std::size_t width = std::max(width_of(positionals), width_of(options));
  if (!positionals.empty()) {
    out.append("\n").append(style.heading("Arguments:")).append("\n");
    write_rows(out, positionals, width);
  }
  out.append("\n").append(style.heading("Options:")).append("\n");
  write_rows(out, options, width);
  return out;
}

std::string render_error(std::string_view message, std::optional<std::string> tip, std::string_view usage,
                         const Style& style) {
  std::string out = style.error("error:") + " " + std::string(message) + "\n";
  if (tip) out.append("\n  ").append(style.literal("tip:")).append(" ").append(*tip).append("\n");
  out.append("\n").append(style.heading("Usage:")).append(" ").append(usage).append("\n");
  out.append("\nFor more information, try '").append(style.literal("--help")).append("'.\n");
  return out;
}

}  // namespace kivo::cli
