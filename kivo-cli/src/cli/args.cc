/*
 * Builds the tree of commands and arguments through chained setters, finds names in it, and holds
 * the parsed values until they are taken out by id. Setters that write the same field override
 * each other, so the last call in a chain decides the value kind or the occurrence. A deferred
 * subcommand stands in the tree as a placeholder that lookup or listing replaces in place, even
 * through a const Command. Parsed matches form a chain alongside the tree, each level owning the
 * matches of its chosen subcommand.
 */
#include "cli/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace kivo::cli {
namespace {

std::string kebab(std::string_view id) {
  std::string out(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string upper(std::string_view id) {
  std::string out(id);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view value_type_name(std::size_t index) {
  // The order must be that of the alternatives of Value: index 3 is std::uint32_t in both. The
  // assertion below compares only the counts, so two swapped names would still compile.
  static constexpr std::string_view kNames[] = {
      "std::string",        "std::filesystem::path", "bool",         "std::uint32_t",
      "std::uint64_t",      "OutputFormat",          "ShareRoleArg", "TokenExpirationArg",
      "CompletionShellArg", "WordSeparatorArg",      "SshKeyType",   "ItemTypeFilter",
      "ItemStateFilter",    "ItemSortOrder"};
  static_assert(std::size(kNames) == std::variant_size_v<Value>);
  // A variant left without a value reports variant_npos as its index, which falls outside the
  // table and gives "unknown".
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

// ---- Arg ----

Arg::Arg(std::string id) : id_(std::move(id)), value_name_(upper(id_)) {}

// An id of "share_id" gives the long name "share-id" and the value name "SHARE_ID"; later setters
// may replace either.
Arg Arg::option(std::string id) {
  Arg a(std::move(id));
  a.long_name_ = kebab(a.id_);
  return a;
}

// Having neither a long nor a short name is what makes an argument positional, so calling
// long_name() or short_name() on the result turns it into an option.
Arg Arg::positional(std::string id) { return Arg(std::move(id)); }

Arg Arg::flag(std::string id) {
  Arg a = option(std::move(id));
  a.occurrence_ = Occurrence::Flag;
  return a;
}

Arg& Arg::long_name(std::string name) {
  long_name_ = std::move(name);
  return *this;
}
Arg& Arg::short_name(char c) {
  short_name_ = c;
  return *this;
}
Arg& Arg::value_name(std::string name) {
  value_name_ = std::move(name);
  return *this;
}
Arg& Arg::help(std::string text) {
  help_ = std::move(text);
  return *this;
}
Arg& Arg::required() {
  required_ = true;
  return *this;
}
Arg& Arg::default_value(std::string text) {
  default_value_ = std::move(text);
  return *this;
}
Arg& Arg::repeatable() {
  occurrence_ = Occurrence::Repeatable;
  return *this;
}
Arg& Arg::optional_value(std::string missing) {
  // Whether the value is optional depends on this field being set, not on its content, so an empty
  // `missing` counts too.
  missing_value_ = std::move(missing);
  return *this;
}
Arg& Arg::last() {
  last_ = true;
  occurrence_ = Occurrence::Repeatable;
  return *this;
}
Arg& Arg::alias(std::string long_name, bool hidden) {
  aliases_.push_back({std::move(long_name), hidden});
  return *this;
}
Arg& Arg::conflicts_with(std::string id) {
  conflicts_.push_back(std::move(id));
  return *this;
}
Arg& Arg::text() {
  kind_ = ValueKind::Text;
  return *this;
}
Arg& Arg::path() {
  kind_ = ValueKind::Path;
  return *this;
}
Arg& Arg::boolean() {
  kind_ = ValueKind::Bool;
  words_ = {"true", "false"};
  return *this;
}
Arg& Arg::u32(std::uint32_t min) {
  kind_ = ValueKind::U32;
  min_u32_ = min;
  return *this;
}
Arg& Arg::u64() {
  kind_ = ValueKind::U64;
  return *this;
}
Arg& Arg::custom(ValueConverter converter) {
  kind_ = ValueKind::Custom;
  converter_ = std::move(converter);
  return *this;
}
Arg& Arg::text_choice(std::vector<std::string> words) {
  kind_ = ValueKind::Choice;
  words_ = std::move(words);
  // The converter captures its own copy of the words, so it stays valid when the Arg is copied or
  // moved into a Command. A refused word gets an empty reason, as in choice(); the accepted words
  // are to be had from words().
  converter_ = [list = words_](std::string_view w) -> std::expected<Value, std::string> {
    if (std::find(list.begin(), list.end(), w) != list.end()) return Value{std::string(w)};
    return std::unexpected(std::string());
  };
  return *this;
}

std::string Arg::display() const {
  if (is_positional()) {
    if (last_) return required_ ? fmt::format("<{}>...", value_name_) : fmt::format("[{}]...", value_name_);
    return required_ ? fmt::format("<{}>", value_name_) : fmt::format("[{}]", value_name_);
  }
  // An argument that is not positional has at least one of the two names, so short_name_ is set
  // whenever long_name_ is not.
  std::string name = long_name_ ? "--" + *long_name_ : std::string("-") + *short_name_;
  if (!takes_value()) return name;
  if (is_optional_value()) return fmt::format("{}[=<{}>]", name, value_name_);
  return fmt::format("{} <{}>", name, value_name_);
}

// ---- Command ----

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}
Command& Command::long_about(std::string text) {
  long_about_ = std::move(text);
  return *this;
}
Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}
Command& Command::alias(std::string name, bool hidden) {
  aliases_.push_back({std::move(name), hidden});
  return *this;
}
Command& Command::hidden(bool on) {
  hidden_ = on;
  return *this;
}
Command& Command::grouping() { return subcommand_required().help_when_empty(); }
Command& Command::subcommand_required(bool on) {
  subcommand_required_ = on;
  return *this;
}
Command& Command::help_when_empty(bool on) {
  help_when_empty_ = on;
  return *this;
}
Command& Command::arg(Arg arg) {
  args_.push_back(std::move(arg));
  return *this;
}
Command& Command::subcommand(Command sub) {
  subcommands_.push_back(std::move(sub));
  // Once deferred_ is in use it must stay as long as subcommands_, so a command added ready-made
  // gets an empty builder.
  if (!deferred_.empty()) deferred_.emplace_back();
  return *this;
}
Command& Command::deferred_subcommand(std::string name, std::vector<NameAlias> aliases,
                                      std::function<Command()> build) {
  Command placeholder(std::move(name));
  placeholder.aliases_ = std::move(aliases);
  // Gives the subcommands added earlier their empty builders. After two ready-made commands,
  // deferred_ grows to 2 and the new builder lands at index 2, the same as its placeholder.
  deferred_.resize(subcommands_.size());
  subcommands_.push_back(std::move(placeholder));
  deferred_.push_back(std::move(build));
  return *this;
}

void Command::build_deferred(std::size_t index) const {
  // Covers a tree without deferred subcommands, whose deferred_ is empty, as well as a slot that
  // is ready-made or already built.
  if (index >= deferred_.size() || !deferred_[index]) return;
  std::function<Command()> build = std::move(deferred_[index]);
  // A moved-from std::function is in an unspecified state, so the slot is cleared explicitly; this
  // is what keeps a builder from running twice.
  deferred_[index] = nullptr;
  Command built = build();
  const Command& placeholder = subcommands_[index];
  auto same_alias = [](const NameAlias& a, const NameAlias& b) { return a.name == b.name && a.hidden == b.hidden; };
  // Lookup goes by the placeholder's names until the build and by the built command's afterwards,
  // so both must agree, including the order and visibility of the aliases.
  if (built.name() != placeholder.name() ||
      !std::ranges::equal(built.aliases(), placeholder.aliases(), same_alias)) {
    throw std::logic_error("The deferred subcommand `" + placeholder.name() + "` was declared with other names");
  }
  // Assigning in place keeps the index and the addresses of the sibling commands, so pointers
  // handed out by earlier lookups still hold.
  subcommands_[index] = std::move(built);
}

const std::vector<Command>& Command::subcommands() const {
  // Whoever lists the subcommands may read any of them, so every placeholder is built first. This
  // gives up the saving of deferral; to reach one command, use find_subcommand.
  for (std::size_t i = 0; i < deferred_.size(); ++i) build_deferred(i);
  return subcommands_;
}
Command& Command::record_group(std::string id) {
  ArgGroup g{std::move(id), {}, false, true};
  // The ids are copied at this moment, so an argument added after this call is not a member.
  for (const Arg& a : args_) g.members.push_back(a.id());
  groups_.push_back(std::move(g));
  return *this;
}
Command& Command::group(ArgGroup group) {
  groups_.push_back(std::move(group));
  return *this;
}

const Arg* Command::find_arg(std::string_view id) const {
  for (const Arg& a : args_) {
    if (a.id() == id) return &a;
  }
  return nullptr;
}

// Hidden aliases match like visible ones, and the first argument declared wins. The pointer leads
// into args_, so adding another argument may invalidate it.
const Arg* Command::find_long(std::string_view name) const {
  for (const Arg& a : args_) {
    if (a.long_name() && *a.long_name() == name) return &a;
    for (const NameAlias& alias : a.aliases()) {
      if (alias.name == name) return &a;
    }
  }
  return nullptr;
}

const Arg* Command::find_short(char c) const {
  for (const Arg& a : args_) {
    if (a.short_name() && *a.short_name() == c) return &a;
  }
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view name) const {
  // The lookup changes only subcommands_ and deferred_, which are mutable, so casting away const
  // is allowed even for a const Command.
  return const_cast<Command*>(this)->find_subcommand_mut(name);
}

Command* Command::find_subcommand_mut(std::string_view name) {
  for (std::size_t i = 0; i < subcommands_.size(); ++i) {
    const Command& c = subcommands_[i];
    bool named = c.name() == name;
    for (const NameAlias& alias : c.aliases()) named = named || alias.name == name;
    if (!named) continue;
    // Only the branch that matched is built, before its address is given out, so the caller does
    // not get an unbuilt placeholder.
    build_deferred(i);
    return &subcommands_[i];
  }
  return nullptr;
}

// ---- ArgMatches ----

void ArgMatches::add(const std::string& id, Value value, ValueSource source) {
  Entry& e = args_[id];
  e.values.push_back(std::move(value));
  // The entry has one source for all its values, that of the latest add: a default followed by a
  // command-line value reads as CommandLine, with both values kept.
  e.source = source;
}

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  sub_name_ = std::move(name);
  // A class cannot hold itself by value, so the nested matches live on the heap.
  sub_ = std::make_unique<ArgMatches>(std::move(matches));
}

bool ArgMatches::contains(std::string_view id) const { return args_.find(id) != args_.end(); }

std::optional<ValueSource> ArgMatches::source(std::string_view id) const {
  auto it = args_.find(id);
  if (it == args_.end()) return std::nullopt;
  return it->second.source;
}

std::size_t ArgMatches::occurrences(std::string_view id) const {
  auto it = args_.find(id);
  // Counts stored values whatever their source, so a default that was added counts as one.
  return it == args_.end() ? 0 : it->second.values.size();
}

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::remove_subcommand() {
  if (!sub_name_ || !sub_) return std::nullopt;
  std::pair<std::string, ArgMatches> out{std::move(*sub_name_), std::move(*sub_)};
  // Moving out of an optional leaves it engaged, so both members are reset; a second call then
  // answers nullopt.
  sub_name_.reset();
  sub_.reset();
  return out;
}

// ---- conversion errors ----

base::Error missing_subcommand_error() {
  // The CliError tag carries the kind of failure apart from the message, as in the two functions
  // below.
  return base::Error::of(CliError{CliErrorKind::MissingSubcommand},
                         "a subcommand is required but one was not provided");
}

base::Error invalid_subcommand_error(std::string_view name) {
  return base::Error::of(CliError{CliErrorKind::InvalidSubcommand},
                         fmt::format("the subcommand '{}' wasn't recognized", name));
}

base::Error missing_argument_error(std::string_view id) {
  return base::Error::of(CliError{CliErrorKind::MissingRequiredArgument},
                         fmt::format("the following required argument was not provided: {}", id));
}

}  // namespace kivo::cli
