#include "cli/matcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/text.h"

namespace kivo::cli {
namespace {

constexpr double kSuggestThreshold = 0.7;

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = kSuggestThreshold;
  std::string lowered = base::to_ascii_lower(word);
  for (const std::string& c : candidates) {
    double score = word_similarity(lowered, base::to_ascii_lower(c));
    if (score >= best_score && (!best || score > best_score)) {
      best = c;
      best_score = score;
    }
  }
  return best;
}

bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Parses decimal digits with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view text, bool& overflow) {
  overflow = false;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    overflow = true;
    return std::nullopt;
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

class Matcher {
 public:
  Matcher(const Command& root, const MatchSettings& settings) : root_(root), settings_(settings) {}

  std::expected<ArgMatches, ParseStop> run(std::span<const std::string> tokens) {
    return level(root_, settings_.bin_name, tokens);
  }

 private:
  using Result = std::expected<ArgMatches, ParseStop>;

  ParseStop error(const Command& cmd, std::string_view prefix, std::string message,
                  std::optional<std::string> tip = std::nullopt) const {
    return ParseStop{2, true, render_error(message, std::move(tip), render_usage(cmd, prefix), settings_.err_style)};
  }

  ParseStop help(const Command& cmd, std::string_view prefix, bool long_form) const {
    return ParseStop{0, false, render_help(cmd, prefix, long_form, settings_.out_style)};
  }

  // Converts one typed (or default) text into the argument's value.
  std::expected<Value, ParseStop> convert(const Command& cmd, std::string_view prefix, const Arg& a,
                                          const std::string& raw) const {
    if (a.kind() == ValueKind::Path) return Value{std::filesystem::path(raw)};
    auto invalid = [&](std::string reason) {
      return std::unexpected(
          error(cmd, prefix, fmt::format("invalid value '{}' for '{}': {}", raw, a.display(), reason)));
    };
    auto invalid_word = [&]() {
      // A word that is not valid text is shown with replacement characters.
      std::string shown = base::utf8_lossy(raw);
      std::string msg = fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", shown, a.display(),
                                    fmt::join(a.words(), ", "));
      std::optional<std::string> tip;
      if (auto near = closest(shown, a.words())) tip = fmt::format("a similar value exists: '{}'", *near);
      return std::unexpected(error(cmd, prefix, std::move(msg), std::move(tip)));
    };
    bool word_list = a.kind() == ValueKind::Choice || a.kind() == ValueKind::Bool;
    if (!base::is_valid_utf8(raw)) {
      if (word_list) return invalid_word();
      return std::unexpected(error(cmd, prefix, "invalid UTF-8 was detected"));
    }
    switch (a.kind()) {
      case ValueKind::Text:
        return Value{raw};
      case ValueKind::Bool:
        if (raw == "true") return Value{true};
        if (raw == "false") return Value{false};
        return invalid_word();
      case ValueKind::U32:
      case ValueKind::U64: {
        bool overflow = false;
        auto v = parse_unsigned(raw, overflow);
        std::uint64_t max = a.kind() == ValueKind::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                       : std::numeric_limits<std::uint64_t>::max();
        std::uint64_t min = a.kind() == ValueKind::U32 ? a.min_u32() : 0;
        if (overflow) return invalid(fmt::format("{} is not in {}..={}", raw, min, max));
        if (!v) return invalid("not an unsigned decimal number");
        if (*v < min || *v > max) return invalid(fmt::format("{} is not in {}..={}", raw, min, max));
        if (a.kind() == ValueKind::U32) return Value{static_cast<std::uint32_t>(*v)};
        return Value{*v};
      }
      case ValueKind::Choice: {
        auto v = a.converter()(raw);
        if (!v) return invalid_word();
        return std::move(*v);
      }
      case ValueKind::Custom: {
        auto v = a.converter()(raw);
        if (!v) return invalid(v.error());
        return std::move(*v);
      }
      case ValueKind::Path:
        break;
    }
    return Value{raw};
  }

  Result level(const Command& cmd, const std::string& prefix, std::span<const std::string> tokens) {
    ArgMatches m;
    std::vector<std::string> given;  // ids in order of first appearance
    auto is_given = [&](const std::string& id) { return std::find(given.begin(), given.end(), id) != given.end(); };

    std::vector<const Arg*> positionals;
    const Arg* last_arg = nullptr;
    for (const Arg& a : cmd.args()) {
      if (!a.is_positional()) continue;
      if (a.is_last()) {
        last_arg = &a;
      } else {
        positionals.push_back(&a);
      }
    }
    std::size_t next_positional = 0;
    bool trailing = false;

    auto take_option = [&](const Arg& a, std::optional<std::string> attached,
                           std::size_t& i) -> std::optional<ParseStop> {
      if (!a.takes_value()) {
        if (attached) {
          return error(cmd, prefix,
                       fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                   base::utf8_lossy(*attached), a.display()));
        }
        if (is_given(a.id())) {
          return error(cmd, prefix, fmt::format("the argument '{}' cannot be used multiple times", a.display()));
        }
        m.add(a.id(), Value{true});
        given.push_back(a.id());
        return std::nullopt;
      }
      if (a.occurrence() == Occurrence::Single && is_given(a.id())) {
        return error(cmd, prefix, fmt::format("the argument '{}' cannot be used multiple times", a.display()));
      }
      std::string raw;
      if (a.is_optional_value()) {
        raw = attached ? *attached : *a.missing_value();
      } else if (attached) {
        raw = *attached;
      } else if (i + 1 < tokens.size() && !looks_like_option(tokens[i + 1])) {
        raw = tokens[++i];
      } else {
        std::string msg = fmt::format("a value is required for '{}' but none was supplied", a.display());
        if (!a.words().empty()) msg += fmt::format("\n  [possible values: {}]", fmt::join(a.words(), ", "));
        return error(cmd, prefix, std::move(msg));
      }
      auto v = convert(cmd, prefix, a, raw);
      if (!v) return std::move(v.error());
      m.add(a.id(), std::move(*v));
      if (!is_given(a.id())) given.push_back(a.id());
      return std::nullopt;
    };

    std::vector<std::string> long_candidates;
    for (const Arg& a : cmd.args()) {
      if (a.long_name()) long_candidates.push_back("--" + *a.long_name());
      for (const NameAlias& alias : a.aliases()) {
        if (!alias.hidden) long_candidates.push_back("--" + alias.name);
      }
    }
    long_candidates.push_back("--help");
    if (cmd.version()) long_candidates.push_back("--version");

    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string& tok = tokens[i];
      if (!trailing && tok == "--") {
        trailing = true;
        continue;
      }
      if (!trailing && tok.size() > 2 && tok.starts_with("--")) {
        std::size_t eq = tok.find('=');
        std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> attached;
        if (eq != std::string::npos) attached = tok.substr(eq + 1);
        if (name == "help" && !attached) return std::unexpected(help(cmd, prefix, true));
        if (name == "version" && !attached && cmd.version()) {
          return std::unexpected(ParseStop{0, false, fmt::format("{} {}\n", cmd.name(), *cmd.version())});
        }
        const Arg* a = base::is_valid_utf8(name) ? cmd.find_long(name) : nullptr;
        if (!a) {
          std::string shown = "--" + base::utf8_lossy(name);
          std::optional<std::string> tip;
          if (auto near = closest(shown, long_candidates)) tip = fmt::format("a similar argument exists: '{}'", *near);
          return std::unexpected(error(cmd, prefix, fmt::format("unexpected argument '{}' found", shown), tip));
        }
        if (auto stop = take_option(*a, std::move(attached), i)) return std::unexpected(std::move(*stop));
        continue;
      }
      if (!trailing && looks_like_option(tok)) {
        for (std::size_t j = 1; j < tok.size(); ++j) {
          char c = tok[j];
          if (c == 'h') return std::unexpected(help(cmd, prefix, false));
          if (c == 'V' && cmd.version()) {
            return std::unexpected(ParseStop{0, false, fmt::format("{} {}\n", cmd.name(), *cmd.version())});
          }
          const Arg* a = cmd.find_short(c);
          if (!a) {
            std::string shown = static_cast<unsigned char>(c) < 0x80
                                    ? fmt::format("-{}", c)
                                    : "-" + base::utf8_lossy(std::string_view(tok).substr(j));
            return std::unexpected(error(cmd, prefix, fmt::format("unexpected argument '{}' found", shown)));
          }
          if (!a->takes_value()) {
            if (auto stop = take_option(*a, std::nullopt, i)) return std::unexpected(std::move(*stop));
            continue;
          }
          std::string rest = tok.substr(j + 1);
          if (rest.starts_with("=")) rest.erase(0, 1);
          std::optional<std::string> attached;
          if (j + 1 < tok.size()) attached = std::move(rest);
          if (auto stop = take_option(*a, std::move(attached), i)) return std::unexpected(std::move(*stop));
          break;
        }
        continue;
      }
      if (!trailing && cmd.has_subcommands()) {
        if (tok == "help") return std::unexpected(help_command(cmd, prefix, tokens.subspan(i + 1)));
        const Command* sub = cmd.find_subcommand(tok);
        if (!sub) return std::unexpected(unknown_subcommand(cmd, prefix, tok));
        if (auto stop = validate(cmd, prefix, m, given)) return std::unexpected(std::move(*stop));
        auto sub_matches = level(*sub, prefix + " " + sub->name(), tokens.subspan(i + 1));
        if (!sub_matches) return sub_matches;
        m.set_subcommand(sub->name(), std::move(*sub_matches));
        return m;
      }
      const Arg* target = nullptr;
      if (trailing && last_arg) {
        target = last_arg;
      } else if (next_positional < positionals.size()) {
        target = positionals[next_positional];
        if (target->occurrence() != Occurrence::Repeatable) ++next_positional;
      }
      if (!target) {
        std::optional<std::string> tip;
        if (last_arg && !trailing) {
          tip = fmt::format("to pass '{}' as a value, use '-- {}'", base::utf8_lossy(tok), base::utf8_lossy(tok));
        }
        return std::unexpected(
            error(cmd, prefix, fmt::format("unexpected argument '{}' found", base::utf8_lossy(tok)), tip));
      }
      auto v = convert(cmd, prefix, *target, tok);
      if (!v) return std::unexpected(std::move(v.error()));
      m.add(target->id(), std::move(*v));
      if (!is_given(target->id())) given.push_back(target->id());
    }

    if (tokens.empty() && cmd.is_help_when_empty()) {
      return std::unexpected(ParseStop{2, true, render_help(cmd, prefix, false, settings_.err_style)});
    }
    if (cmd.has_subcommands() && cmd.is_subcommand_required()) {
      std::vector<std::string> names;
      for (const Command& sub : cmd.subcommands()) {
        if (!sub.is_hidden()) names.push_back(sub.name());
      }
      names.push_back("help");
      return std::unexpected(
          error(cmd, prefix,
                fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", prefix,
                            fmt::join(names, ", "))));
    }
    if (auto stop = validate(cmd, prefix, m, given)) return std::unexpected(std::move(*stop));
    return m;
  }

  // Conflicts, groups and required arguments of one command, then its
  // defaults: flags not given are false, and declared defaults are
  // converted like typed values.
  std::optional<ParseStop> validate(const Command& cmd, const std::string& prefix, ArgMatches& m,
                                    const std::vector<std::string>& given) const {
    auto is_given = [&](std::string_view id) { return std::find(given.begin(), given.end(), id) != given.end(); };
    for (const std::string& id : given) {
      const Arg* a = cmd.find_arg(id);
      for (const std::string& other_id : given) {
        if (other_id == id) continue;
        const Arg* other = cmd.find_arg(other_id);
        bool declared = std::find(a->conflicts().begin(), a->conflicts().end(), other_id) != a->conflicts().end() ||
                        std::find(other->conflicts().begin(), other->conflicts().end(), id) != other->conflicts().end();
        if (declared) {
          return error(cmd, prefix,
                       fmt::format("the argument '{}' cannot be used with '{}'", a->display(), other->display()));
        }
      }
    }
    for (const ArgGroup& g : cmd.groups()) {
      std::vector<const Arg*> present;
      for (const std::string& id : g.members) {
        if (is_given(id)) present.push_back(cmd.find_arg(id));
      }
      if (!g.multiple && present.size() > 1) {
        return error(
            cmd, prefix,
            fmt::format("the argument '{}' cannot be used with '{}'", present[0]->display(), present[1]->display()));
      }
      if (g.required && present.empty()) {
        std::vector<std::string> names;
        for (const std::string& id : g.members) names.push_back(cmd.find_arg(id)->display());
        return error(cmd, prefix,
                     fmt::format("the following required arguments were not provided:\n  <{}>", fmt::join(names, "|")));
      }
    }
    std::vector<std::string> missing;
    for (const Arg& a : cmd.args()) {
      if (a.is_required() && !is_given(a.id())) missing.push_back("  " + a.display());
    }
    if (!missing.empty()) {
      return error(cmd, prefix,
                   fmt::format("the following required arguments were not provided:\n{}", fmt::join(missing, "\n")));
    }
    for (const Arg& a : cmd.args()) {
      if (is_given(a.id())) continue;
      if (!a.takes_value()) {
        m.add(a.id(), Value{false}, ValueSource::Default);
      } else if (a.default_value()) {
        auto v = convert(cmd, prefix, a, *a.default_value());
        if (!v) throw ArgMismatch("Invalid default value for `" + a.id() + "`");
        m.add(a.id(), std::move(*v), ValueSource::Default);
      }
    }
    return std::nullopt;
  }

  ParseStop unknown_subcommand(const Command& cmd, const std::string& prefix, const std::string& word) const {
    std::vector<std::string> names;
    for (const Command& sub : cmd.subcommands()) {
      if (sub.is_hidden()) continue;
      names.push_back(sub.name());
      for (const NameAlias& alias : sub.aliases()) {
        if (!alias.hidden) names.push_back(alias.name);
      }
    }
    names.push_back("help");
    std::optional<std::string> tip;
    if (auto near = closest(word, names)) tip = fmt::format("a similar subcommand exists: '{}'", *near);
    return error(cmd, prefix, fmt::format("unrecognized subcommand '{}'", base::utf8_lossy(word)), std::move(tip));
  }

  // `help` followed by a path of subcommand names.
  ParseStop help_command(const Command& cmd, const std::string& prefix, std::span<const std::string> words) const {
    const Command* at = &cmd;
    std::string at_prefix = prefix;
    for (const std::string& w : words) {
      const Command* sub = at->find_subcommand(w);
      if (!sub) return unknown_subcommand(*at, at_prefix, w);
      at = sub;
      at_prefix += " " + sub->name();
    }
    return help(*at, at_prefix, true);
  }

  const Command& root_;
  const MatchSettings& settings_;
};

}  // namespace

double word_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > window ? i - window : 0;
    std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (b_hit[j] || a[i] != b[j]) continue;
      a_hit[i] = b_hit[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions) / 2.0) / m) /
         3.0;
}

std::expected<ArgMatches, ParseStop> match_args(const Command& root, const std::vector<std::string>& args,
                                                const MatchSettings& settings) {
  Matcher matcher(root, settings);
  return matcher.run(args);
}

}  // namespace kivo::cli
