#include "cli/completions.h"

#include <fmt/format.h>

#include <vector>

namespace kivo::cli {
namespace {

constexpr std::string_view kHelpText = "Print help";
constexpr std::string_view kVersionText = "Print version";

// One visible command with the names of the path that leads to it.
struct Node {
  const Command* cmd;
  std::vector<std::string> path;  // empty for the top level
};

void collect(const Command& cmd, std::vector<std::string> path, std::vector<Node>& out) {
  out.push_back({&cmd, path});
  for (const Command& sub : cmd.subcommands()) {
    if (sub.is_hidden()) continue;
    std::vector<std::string> p = path;
    p.push_back(sub.name());
    collect(sub, std::move(p), out);
  }
}

std::vector<Node> visible_nodes(const Command& root) {
  std::vector<Node> out;
  collect(root, {}, out);
  return out;
}

std::vector<const Command*> visible_subcommands(const Command& cmd) {
  std::vector<const Command*> out;
  for (const Command& sub : cmd.subcommands()) {
    if (!sub.is_hidden()) out.push_back(&sub);
  }
  return out;
}

// The long names of an option, its own first, then visible aliases.
std::vector<std::string> long_names(const Arg& a) {
  std::vector<std::string> out;
  if (a.long_name()) out.push_back(*a.long_name());
  for (const NameAlias& alias : a.aliases()) {
    if (!alias.hidden) out.push_back(alias.name);
  }
  return out;
}

std::string join_path(const std::vector<std::string>& path, std::string_view root, std::string_view sep) {
  std::string out(root);
  for (const std::string& p : path) out += std::string(sep) + p;
  return out;
}

std::string ident(const std::vector<std::string>& path, std::string_view root) {
  std::string out(root);
  for (const std::string& p : path) out += "__" + p;
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// ---- bash ----

std::string bash_script(const Command& root, std::string_view bin) {
  std::string fn = "_" + ident({}, bin);
  std::vector<Node> nodes = visible_nodes(root);
  std::string out = fmt::format("# bash completion for {0}\n{1}() {{\n", bin, fn);
  out +=
      "    local cur prev path i w\n"
      "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
      "    prev=\"\"\n"
      "    if (( COMP_CWORD > 0 )); then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; fi\n"
      "    path=\"\"\n"
      "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
      "        w=\"${COMP_WORDS[i]}\"\n"
      "        case \"${path}/${w}\" in\n";
  std::vector<std::string> patterns;
  for (const Node& n : nodes) {
    if (!n.path.empty()) patterns.push_back("\"" + join_path(n.path, "", "/") + "\"");
  }
  out += fmt::format("            {}) path=\"${{path}}/${{w}}\" ;;\n", fmt::join(patterns, "|"));
  out +=
      "        esac\n"
      "    done\n"
      "    local opts=\"\" subs=\"\"\n"
      "    case \"${path}\" in\n";
  for (const Node& n : nodes) {
    const Command& c = *n.cmd;
    out += fmt::format("        \"{}\")\n", join_path(n.path, "", "/"));
    std::vector<std::string> subs, opts;
    for (const Command* s : visible_subcommands(c)) subs.push_back(s->name());
    std::string value_cases;
    for (const Arg& a : c.args()) {
      if (a.is_positional()) continue;
      std::vector<std::string> names;
      if (a.short_name()) names.push_back(fmt::format("-{}", *a.short_name()));
      for (const std::string& l : long_names(a)) names.push_back("--" + l);
      for (const std::string& nm : names) opts.push_back(nm);
      if (!a.takes_value() || a.is_optional_value()) continue;
      std::string reply;
      if (!a.words().empty()) {
        reply = fmt::format("COMPREPLY=( $(compgen -W \"{}\" -- \"${{cur}}\") )", fmt::join(a.words(), " "));
      } else if (a.kind() == ValueKind::Path) {
        reply = "COMPREPLY=( $(compgen -f -- \"${cur}\") )";
      } else {
        reply = "COMPREPLY=()";
      }
      value_cases += fmt::format("                {}) {}; return 0 ;;\n", fmt::join(names, "|"), reply);
    }
    opts.push_back("-h");
    opts.push_back("--help");
    if (c.version()) {
      opts.push_back("-V");
      opts.push_back("--version");
    }
    out +=
        fmt::format("            subs=\"{}\"\n            opts=\"{}\"\n", fmt::join(subs, " "), fmt::join(opts, " "));
    if (!value_cases.empty()) {
      out += "            case \"${prev}\" in\n" + value_cases + "            esac\n";
    }
    out += "            ;;\n";
  }
  out +=
      "    esac\n"
      "    if [[ \"${cur}\" == -* ]]; then\n"
      "        COMPREPLY=( $(compgen -W \"${opts}\" -- \"${cur}\") )\n"
      "    elif [[ -n \"${subs}\" ]]; then\n"
      "        COMPREPLY=( $(compgen -W \"${subs}\" -- \"${cur}\") )\n"
      "    else\n"
      "        COMPREPLY=( $(compgen -f -- \"${cur}\") )\n"
      "    fi\n"
      "    return 0\n"
      "}\n";
  out += fmt::format("complete -F {} -o bashdefault -o default {}\n", fn, bin);
  return out;
}

// ---- zsh ----

// Text inside a single-quoted _arguments option description: quotes closed and reopened,
// and the characters that _arguments reads specially escaped.
std::string zsh_desc(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == ':') s += '\\';
    s += c;
  }
  return replace_all(std::move(s), "'", "'\\''");
}

std::string zsh_quote(std::string_view text) { return replace_all(std::string(text), "'", "'\\''"); }

std::string zsh_action(const Arg& a) {
  if (!a.words().empty()) return fmt::format("({})", fmt::join(a.words(), " "));
  if (a.kind() == ValueKind::Path) return "_files";
  return "_default";
}

std::string zsh_option_descriptions(const Command& c) {
  std::string out;
  for (const Arg& a : c.args()) {
    if (a.is_positional()) continue;
    std::vector<std::string> excl;
    for (const std::string& id : a.conflicts()) {
      const Arg* other = c.find_arg(id);
      if (other && other->long_name()) excl.push_back("--" + *other->long_name());
    }
    for (const Arg& other : c.args()) {
      for (const std::string& id : other.conflicts()) {
        if (id == a.id() && other.long_name()) excl.push_back("--" + *other.long_name());
      }
    }
    std::string prefix = excl.empty() ? "" : fmt::format("({})", fmt::join(excl, " "));
    if (a.occurrence() == Occurrence::Repeatable) prefix = "*" + prefix;
    std::string suffix = "[" + zsh_desc(a.help()) + "]";
    if (a.takes_value()) {
      std::string value = zsh_desc(a.value_name()) + ":" + zsh_action(a);
      suffix += a.is_optional_value() ? "::" + value : ":" + value;
    }
    std::vector<std::string> names;
    std::string value_mark = !a.takes_value() ? "" : a.is_optional_value() ? "=-" : "=";
    if (a.short_name()) names.push_back(fmt::format("-{}{}", *a.short_name(), a.takes_value() ? "+" : ""));
    for (const std::string& l : long_names(a)) names.push_back("--" + l + value_mark);
    for (const std::string& nm : names) {
      out += fmt::format("    '{}{}{}' \\\n", zsh_quote(prefix), nm, suffix);
    }
  }
  out += fmt::format("    '(- *)'{{-h,--help}}'[{}]' \\\n", kHelpText);
  if (c.version()) out += fmt::format("    '(- *)'{{-V,--version}}'[{}]' \\\n", kVersionText);
  return out;
}

std::string zsh_function(const Node& n, std::string_view bin) {
  const Command& c = *n.cmd;
  std::string fn = "_" + ident(n.path, bin);
  std::string out = fmt::format("{}() {{\n", fn);
  if (!c.has_subcommands()) {
    out += "  _arguments -s -S \\\n" + zsh_option_descriptions(c);
    for (const Arg& a : c.args()) {
      if (!a.is_positional()) continue;
      std::string desc = a.help().empty() ? a.value_name() : a.value_name() + " -- " + a.help();
      std::string marks = a.is_last() ? "*::" : a.is_required() ? ":" : "::";
      out += fmt::format("    '{}{}:{}' \\\n", marks, zsh_desc(desc), a.is_last() ? "_normal" : zsh_action(a));
    }
    out += "    && return 0\n  return 1\n}\n\n";
    return out;
  }
  out +=
      "  local curcontext=\"$curcontext\" state line ret=1\n"
      "  typeset -A opt_args\n"
      "  _arguments -C -s -S \\\n" +
      zsh_option_descriptions(c) +
      "    ':command:->command' \\\n"
      "    '*::arg:->args' && ret=0\n"
      "  case $state in\n"
      "    (command)\n"
      "      local -a commands\n"
      "      commands=(\n";
  for (const Command* s : visible_subcommands(c)) {
    out += fmt::format("        '{}:{}'\n", zsh_quote(s->name()), zsh_quote(s->about()));
  }
  out +=
      "      )\n"
      "      _describe -t commands 'command' commands && ret=0\n"
      "      ;;\n"
      "    (args)\n"
      "      case $line[1] in\n";
  for (const Command* s : visible_subcommands(c)) {
    std::vector<std::string> p = n.path;
    p.push_back(s->name());
    out += fmt::format("        ({}) _{} && ret=0 ;;\n", s->name(), ident(p, bin));
  }
  out +=
      "      esac\n"
      "      ;;\n"
      "  esac\n"
      "  return ret\n"
      "}\n\n";
  return out;
}

std::string zsh_script(const Command& root, std::string_view bin) {
  std::string fn = "_" + ident({}, bin);
  std::string out = fmt::format("#compdef {}\n\n", bin);
  for (const Node& n : visible_nodes(root)) out += zsh_function(n, bin);
  out += fmt::format(
      "if [ \"$funcstack[1]\" = \"{0}\" ]; then\n"
      "  {0} \"$@\"\n"
      "else\n"
      "  compdef {0} {1}\n"
      "fi\n",
      fn, bin);
  return out;
}

// ---- fish ----

std::string fish_quote(std::string_view text) {
  std::string s = replace_all(std::string(text), "\\", "\\\\");
  return "'" + replace_all(std::move(s), "'", "\\'") + "'";
}

std::string fish_script(const Command& root, std::string_view bin) {
  std::string prefix = ident({}, bin);
  std::vector<Node> nodes = visible_nodes(root);
  std::string out = fmt::format("# fish completion for {}\n", bin);
  out += fmt::format("set -g __{}_paths", prefix);
  for (const Node& n : nodes) out += " " + fish_quote(join_path(n.path, bin, "/"));
  out += "\n\n";
  out += fmt::format(
      "function __{0}_path\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -e tokens[1]\n"
      "    set -l path {1}\n"
      "    for t in $tokens\n"
      "        if contains -- \"$path/$t\" $__{0}_paths\n"
      "            set path \"$path/$t\"\n"
      "        end\n"
      "    end\n"
      "    echo $path\n"
      "end\n\n"
      "function __{0}_at\n"
      "    test (__{0}_path) = $argv[1]\n"
      "end\n\n",
      prefix, fish_quote(bin));
  for (const Node& n : nodes) {
    const Command& c = *n.cmd;
    std::string cond = fish_quote(fmt::format("__{}_at {}", prefix, join_path(n.path, bin, "/")));
    std::string head = fmt::format("complete -c {} -n {}", bin, cond);
    if (c.has_subcommands()) out += head + " -f\n";
    for (const Command* s : visible_subcommands(c)) {
      out += fmt::format("{} -f -a {} -d {}\n", head, fish_quote(s->name()), fish_quote(s->about()));
    }
    for (const Arg& a : c.args()) {
      if (a.is_positional()) {
        if (!a.words().empty())
          out += fmt::format("{} -f -a {}\n", head, fish_quote(fmt::format("{}", fmt::join(a.words(), " "))));
        continue;
      }
      std::string names;
      if (a.short_name()) names += fmt::format(" -s {}", *a.short_name());
      for (const std::string& l : long_names(a)) names += " -l " + l;
      std::string value;
      if (a.takes_value() && !a.is_optional_value()) {
        if (!a.words().empty()) {
          value = " -r -f -a " + fish_quote(fmt::format("{}", fmt::join(a.words(), " ")));
        } else if (a.kind() == ValueKind::Path) {
          value = " -r -F";
        } else {
          value = " -r -f";
        }
      }
      std::string desc = a.help().empty() ? "" : " -d " + fish_quote(a.help());
      out += head + names + value + desc + "\n";
    }
    out += fmt::format("{} -s h -l help -d {}\n", head, fish_quote(kHelpText));
    if (c.version()) out += fmt::format("{} -s V -l version -d {}\n", head, fish_quote(kVersionText));
  }
  return out;
}

// ---- PowerShell ----

std::string ps_quote(std::string_view text) { return "'" + replace_all(std::string(text), "'", "''") + "'"; }

std::string powershell_script(const Command& root, std::string_view bin) {
  std::string out = fmt::format(
      "# PowerShell completion for {0}\n"
      "using namespace System.Management.Automation\n"
      "using namespace System.Management.Automation.Language\n\n"
      "Register-ArgumentCompleter -Native -CommandName {1} -ScriptBlock {{\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n\n"
      "    $completions = @{{\n",
      bin, ps_quote(bin));
  auto result = [](std::string_view text, std::string_view kind, std::string_view tip) {
    return fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::{1}, {2})\n",
                       ps_quote(text), kind, ps_quote(tip.empty() ? text : tip));
  };
  for (const Node& n : visible_nodes(root)) {
    const Command& c = *n.cmd;
    out += fmt::format("        {} = @(\n", ps_quote(join_path(n.path, bin, ";")));
    for (const Command* s : visible_subcommands(c)) out += result(s->name(), "ParameterValue", s->about());
    for (const Arg& a : c.args()) {
      if (a.is_positional()) continue;
      if (a.short_name()) out += result(fmt::format("-{}", *a.short_name()), "ParameterName", a.help());
      for (const std::string& l : long_names(a)) out += result("--" + l, "ParameterName", a.help());
    }
    out += result("-h", "ParameterName", kHelpText);
    out += result("--help", "ParameterName", kHelpText);
    if (c.version()) {
      out += result("-V", "ParameterName", kVersionText);
      out += result("--version", "ParameterName", kVersionText);
    }
    out += "        )\n";
  }
  out += fmt::format(
      "    }}\n\n"
      "    $path = {0}\n"
      "    $elements = $commandAst.CommandElements\n"
      "    for ($i = 1; $i -lt $elements.Count; $i++) {{\n"
      "        if ($elements[$i].Extent.StartOffset -ge $cursorPosition) {{ break }}\n"
      "        $next = $path + ';' + $elements[$i].Extent.Text\n"
      "        if ($completions.ContainsKey($next)) {{ $path = $next }}\n"
      "    }}\n"
      "    $completions[$path] | Where-Object {{ $_.CompletionText -like \"$wordToComplete*\" }}\n"
      "}}\n",
      ps_quote(bin));
  return out;
}

// ---- elvish ----

std::string elvish_quote(std::string_view text) { return "'" + replace_all(std::string(text), "'", "''") + "'"; }

std::string elvish_script(const Command& root, std::string_view bin) {
  std::string var = ident({}, bin) + "_completions";
  std::string out = fmt::format("# elvish completion for {}\nvar {} = [\n", bin, var);
  for (const Node& n : visible_nodes(root)) {
    const Command& c = *n.cmd;
    out += fmt::format("  &{}= [\n", elvish_quote(join_path(n.path, bin, ";")));
    auto entry = [&](std::string_view text, std::string_view desc) {
      out += fmt::format("    [{} {}]\n", elvish_quote(text), elvish_quote(desc));
    };
    for (const Command* s : visible_subcommands(c)) entry(s->name(), s->about());
    for (const Arg& a : c.args()) {
      if (a.is_positional()) continue;
      if (a.short_name()) entry(fmt::format("-{}", *a.short_name()), a.help());
      for (const std::string& l : long_names(a)) entry("--" + l, a.help());
    }
    entry("-h", kHelpText);
    entry("--help", kHelpText);
    if (c.version()) {
      entry("-V", kVersionText);
      entry("--version", kVersionText);
    }
    out += "  ]\n";
  }
  out += "]\n\n";
  out += fmt::format(
      "set edit:completion:arg-completer[{0}] = {{|@words|\n"
      "  var path = {0}\n"
      "  for w $words[1..-1] {{\n"
      "    if (has-key ${1} $path';'$w) {{\n"
      "      set path = $path';'$w\n"
      "    }}\n"
      "  }}\n"
      "  for c ${1}[$path] {{\n"
      "    edit:complex-candidate $c[0] &display=$c[0]'  '$c[1]\n"
      "  }}\n"
      "}}\n",
      elvish_quote(bin), var);
  return out;
}

}  // namespace

std::string generate_completions(const Command& root, CompletionShellArg shell, std::string_view bin_name) {
  switch (shell) {
    case CompletionShellArg::Bash:
      return bash_script(root, bin_name);
    case CompletionShellArg::Elvish:
      return elvish_script(root, bin_name);
    case CompletionShellArg::Fish:
      return fish_script(root, bin_name);
    case CompletionShellArg::Powershell:
      return powershell_script(root, bin_name);
    case CompletionShellArg::Zsh:
      return zsh_script(root, bin_name);
  }
  return {};
}

}  // namespace kivo::cli
