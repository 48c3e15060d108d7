// The declaration model of the command line and the parsed matches.
//
// A `Command` is one node of the command tree: a name, help texts, aliases,
// visibility and grouping settings, its arguments and its subcommands, in
// declaration order. An `Arg` is one option or positional argument. The
// matcher (matcher.h) walks the process arguments through the tree and
// produces `ArgMatches`: per command the values by argument id, and the
// chosen subcommand with its own matches. The record conversions
// (from_matches.h) then take the values out by id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "cli/value_lists.h"

namespace kivo::cli {

// One parsed value. The alternative is fixed by the argument's value kind;
// the records read it back with the same type.
using Value = std::variant<std::string, std::filesystem::path, bool, std::uint32_t, std::uint64_t, OutputFormat,
                           ShareRoleArg, TokenExpirationArg, CompletionShellArg, WordSeparatorArg, SshKeyType,
                           ItemTypeFilter, ItemStateFilter, ItemSortOrder>;

// The name of the type held by `Value` alternative `index`, for the
// definition/access mismatch report.
std::string_view value_type_name(std::size_t index);

enum class ValueKind {
  Text,    // valid UTF-8 text
  Path,    // any bytes, a file-system path
  Bool,    // exactly "true" or "false"
  U32,     // decimal, optional leading "+", within [min, 4294967295]
  U64,     // decimal, optional leading "+", 0 to 18446744073709551615
  Choice,  // one word of a fixed list, compared exactly
  Custom,  // text converted by a parse operation with its own message
};

enum class Occurrence {
  Single,      // one value, given at most once
  Repeatable,  // one value per occurrence, collected in order
  Flag,        // no value; present means true
};

struct NameAlias {
  std::string name;
  bool hidden = true;
};

// Converts a typed text into its value, or answers the reason it is refused.
using ValueConverter = std::function<std::expected<Value, std::string>(std::string_view)>;

class Arg {
 public:
  // An option whose long name is `id` in kebab case and whose value name is
  // `id` in upper case, taking one text value.
  static Arg option(std::string id);
  // A positional argument with value name `id` in upper case.
  static Arg positional(std::string id);
  // An option that takes no value.
  static Arg flag(std::string id);

  Arg& long_name(std::string name);
  Arg& short_name(char c);
  Arg& value_name(std::string name);
  Arg& help(std::string text);
  Arg& required();
  Arg& default_value(std::string text);
  Arg& repeatable();
  // Zero or one value; a value must be attached with "=", and the option
  // given alone yields `missing`.
  Arg& optional_value(std::string missing = "");
  // A positional that takes every word after "--", one or more of them.
  Arg& last();
  Arg& alias(std::string long_name, bool hidden = true);
  Arg& conflicts_with(std::string id);

  Arg& text();
  Arg& path();
  Arg& boolean();
  Arg& u32(std::uint32_t min = 0);
  Arg& u64();
  Arg& custom(ValueConverter converter);
  template <class E>
  Arg& choice() {
    kind_ = ValueKind::Choice;
    words_.assign(value_words<E>().begin(), value_words<E>().end());
    converter_ = [](std::string_view w) -> std::expected<Value, std::string> {
      if (auto v = value_of_word<E>(w)) return Value{*v};
      return std::unexpected(std::string());
    };
    return *this;
  }
  // A fixed word list whose value stays text.
  Arg& text_choice(std::vector<std::string> words);

  const std::string& id() const { return id_; }
  const std::optional<std::string>& long_name() const { return long_name_; }
  std::optional<char> short_name() const { return short_name_; }
  const std::string& value_name() const { return value_name_; }
  const std::string& help() const { return help_; }
  bool is_required() const { return required_; }
  const std::optional<std::string>& default_value() const { return default_value_; }
  Occurrence occurrence() const { return occurrence_; }
  bool takes_value() const { return occurrence_ != Occurrence::Flag; }
  bool is_positional() const { return !long_name_ && !short_name_; }
  bool is_optional_value() const { return missing_value_.has_value(); }
  const std::optional<std::string>& missing_value() const { return missing_value_; }
  bool is_last() const { return last_; }
  const std::vector<NameAlias>& aliases() const { return aliases_; }
  const std::vector<std::string>& conflicts() const { return conflicts_; }
  ValueKind kind() const { return kind_; }
  std::uint32_t min_u32() const { return min_u32_; }
  // The accepted words of a Choice argument (and "true", "false" for Bool).
  const std::vector<std::string>& words() const { return words_; }
  const ValueConverter& converter() const { return converter_; }

  // How the argument appears in messages: "--name <NAME>", "--force",
  // "[EMAIL]", "<INVITE_ID>", "--generate-password[=<SETTINGS>]".
  std::string display() const;

 private:
  explicit Arg(std::string id);

  std::string id_;
  std::optional<std::string> long_name_;
  std::optional<char> short_name_;
  std::string value_name_;
  std::string help_;
  bool required_ = false;
  std::optional<std::string> default_value_;
  Occurrence occurrence_ = Occurrence::Single;
  std::optional<std::string> missing_value_;
  bool last_ = false;
  std::vector<NameAlias> aliases_;
  std::vector<std::string> conflicts_;
  ValueKind kind_ = ValueKind::Text;
  std::uint32_t min_u32_ = 0;
  std::vector<std::string> words_;
  ValueConverter converter_;
};

// A named set of argument ids. `required`: at least one member must be
// given; `multiple`: more than one member may be given together.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
  bool required = false;
  bool multiple = true;
};

class Command {
 public:
  explicit Command(std::string name) : name_(std::move(name)) {}

  Command& about(std::string text);
  Command& long_about(std::string text);
  Command& version(std::string text);
  Command& alias(std::string name, bool hidden = true);
  Command& hidden(bool on = true);
  // A subcommand is required, and with no argument at all the command's
  // help is shown (as a usage error).
  Command& grouping();
  Command& subcommand_required(bool on = true);
  Command& help_when_empty(bool on = true);
  Command& arg(Arg arg);
  Command& subcommand(Command sub);
  // A subcommand built only when it is first looked up by name or the
  // subcommands are listed: a command line names one branch of the tree,
  // and building the others would be start-up work for nothing. `name` and
  // `aliases` are those the built command has; they serve the lookup before
  // it is built.
  Command& deferred_subcommand(std::string name, std::vector<NameAlias> aliases, std::function<Command()> build);
  // A group named `id` holding the ids of every argument added so far (or
  // none), any number together, not required.
  Command& record_group(std::string id);
  Command& group(ArgGroup group);

  const std::string& name() const { return name_; }
  const std::string& about() const { return about_; }
  const std::string& long_about() const { return long_about_; }
  const std::optional<std::string>& version() const { return version_; }
  const std::vector<NameAlias>& aliases() const { return aliases_; }
  bool is_hidden() const { return hidden_; }
  bool is_subcommand_required() const { return subcommand_required_; }
  bool is_help_when_empty() const { return help_when_empty_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<Command>& subcommands() const;
  const std::vector<ArgGroup>& groups() const { return groups_; }

  const Arg* find_arg(std::string_view id) const;
  const Arg* find_long(std::string_view name) const;
  const Arg* find_short(char c) const;
  // A subcommand by name or by any alias.
  const Command* find_subcommand(std::string_view name) const;
  Command* find_subcommand_mut(std::string_view name);
  bool has_subcommands() const { return !subcommands_.empty(); }

 private:
  std::string name_;
  std::string about_;
  std::string long_about_;
  std::optional<std::string> version_;
  std::vector<NameAlias> aliases_;
  bool hidden_ = false;
  bool subcommand_required_ = false;
  bool help_when_empty_ = false;
  // Builds the deferred subcommand at `index`, if it is one.
  void build_deferred(std::size_t index) const;

  std::vector<Arg> args_;
  // A deferred subcommand stands here as its name and aliases until it is
  // built; `deferred_` holds its builder at the same index (none for those
  // built).
  mutable std::vector<Command> subcommands_;
  mutable std::vector<std::function<Command()>> deferred_;
  std::vector<ArgGroup> groups_;
};

// The tree and the records disagree about the type of an id: a programming
// fault, never a user error.
class ArgMismatch : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

enum class ValueSource { Default, CommandLine };

// The values of one command, by argument id, and its chosen subcommand.
class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) = default;
  ArgMatches& operator=(ArgMatches&&) = default;

  void add(const std::string& id, Value value, ValueSource source = ValueSource::CommandLine);
  void set_subcommand(std::string name, ArgMatches matches);

  bool contains(std::string_view id) const;
  std::optional<ValueSource> source(std::string_view id) const;
  std::size_t occurrences(std::string_view id) const;
  const std::optional<std::string>& subcommand_name() const { return sub_name_; }
  ArgMatches* subcommand_matches() { return sub_.get(); }

  // Takes the single value of `id` out, if present.
  template <class T>
  std::optional<T> remove_one(std::string_view id);
  // Takes all values of `id` out, in command-line order.
  template <class T>
  std::vector<T> remove_many(std::string_view id);
  // Takes the chosen subcommand out.
  std::optional<std::pair<std::string, ArgMatches>> remove_subcommand();

 private:
  struct Entry {
    std::vector<Value> values;
    ValueSource source = ValueSource::CommandLine;
  };
  template <class T>
  static T take(std::string_view id, Value& v);

  std::map<std::string, Entry, std::less<>> args_;
  std::optional<std::string> sub_name_;
  std::unique_ptr<ArgMatches> sub_;
};

template <class T>
T ArgMatches::take(std::string_view id, Value& v) {
  if (T* p = std::get_if<T>(&v)) return std::move(*p);
  throw ArgMismatch("Mismatch between definition and access of `" + std::string(id) + "`. Could not downcast to " +
                    std::string(value_type_name(Value(std::in_place_type<T>).index())) + ", need to downcast to " +
                    std::string(value_type_name(v.index())));
}

template <class T>
std::optional<T> ArgMatches::remove_one(std::string_view id) {
  auto it = args_.find(id);
  if (it == args_.end() || it->second.values.empty()) return std::nullopt;
  T out = take<T>(id, it->second.values.front());
  args_.erase(it);
  return out;
}

template <class T>
std::vector<T> ArgMatches::remove_many(std::string_view id) {
  std::vector<T> out;
  auto it = args_.find(id);
  if (it == args_.end()) return out;
  for (Value& v : it->second.values) out.push_back(take<T>(id, v));
  args_.erase(it);
  return out;
}

// The conversion errors of the records.
enum class CliErrorKind { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument };

// Tag of a conversion error; the message is the error's own.
struct CliError {
  CliErrorKind kind;
};

base::Error missing_subcommand_error();
base::Error invalid_subcommand_error(std::string_view name);
base::Error missing_argument_error(std::string_view id);

}  // namespace kivo::cli
