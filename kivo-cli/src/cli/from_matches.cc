#include "cli/from_matches.h"

#include <concepts>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace kivo::cli {
namespace {

using base::Result;

template <class T>
concept List = requires {
  typename T::value_type;
}
&&std::same_as<T, std::vector<typename T::value_type>>;

template <class T>
concept WithSubcommands = requires {
  T::subcommand_names;
};

template <class T>
concept WithFields = requires {
  T::arg_fields();
};

template <WithSubcommands T>
Result<T> command_from_matches(ArgMatches& matches);

template <class T>
concept HoldsCommand = requires {
  T::held_command;
};

template <class M>
Result<M> member_from_matches(ArgMatches& m, std::string_view id) {
  if constexpr (base::json::is_optional<M>::value) {
    return m.remove_one<typename M::value_type>(id);
  } else if constexpr (List<M>) {
    return m.remove_many<typename M::value_type>(id);
  } else {
    auto v = m.remove_one<M>(id);
    if (!v) return base::fail(missing_argument_error(id));
    return std::move(*v);
  }
}

// A record that only holds a command is built from it; any other reads its
// fields in the order of its list, the first failure ending the conversion.
template <class T>
Result<T> record_from_matches(ArgMatches& m) {
  if constexpr (HoldsCommand<T>) {
    using Held = std::remove_cvref_t<decltype(std::declval<T&>().*(T::held_command))>;
    auto held = command_from_matches<Held>(m);
    if (!held) return std::unexpected(std::move(held.error()));
    return T{std::move(*held)};
  } else if constexpr (WithFields<T>) {
    T out{};
    std::optional<base::Error> failed;
    auto read = [&](const auto& field) {
      using Member = std::remove_cvref_t<decltype(out.*(field.member))>;
      auto v = member_from_matches<Member>(m, field.id);
      if (!v) {
        failed = std::move(v.error());
        return false;
      }
      out.*(field.member) = std::move(*v);
      return true;
    };
    std::apply([&](const auto&... fields) { (read(fields) && ...); }, T::arg_fields());
    if (failed) return std::unexpected(std::move(*failed));
    return out;
  } else {
    static_assert(std::is_empty_v<T>, "a record with members lists them in arg_fields()");
    return T{};
  }
}

template <class T, std::size_t I>
Result<T> alternative_from_matches(ArgMatches& m) {
  using Variant = decltype(T::value);
  using Alternative = std::variant_alternative_t<I, Variant>;
  Result<Alternative> v = [&] {
    if constexpr (WithSubcommands<Alternative>) {
      return command_from_matches<Alternative>(m);
    } else {
      return record_from_matches<Alternative>(m);
    }
  }();
  if (!v) return std::unexpected(std::move(v.error()));
  return T{Variant(std::in_place_index<I>, std::move(*v))};
}

template <class T, std::size_t... Is>
Result<T> named_alternative_from_matches(const std::string& name, ArgMatches& m, std::index_sequence<Is...>) {
  std::optional<Result<T>> out;
  ((name == T::subcommand_names[Is] && (out.emplace(alternative_from_matches<T, Is>(m)), true)) || ...);
  if (!out) return base::fail(invalid_subcommand_error(name));
  return std::move(*out);
}

template <WithSubcommands T>
Result<T> command_from_matches(ArgMatches& matches) {
  constexpr std::size_t kCount = std::variant_size_v<decltype(T::value)>;
  static_assert(T::subcommand_names.size() == kCount, "one name for each alternative of `value`");
  auto sub = matches.remove_subcommand();
  if (!sub) return base::fail(missing_subcommand_error());
  auto& [name, m] = *sub;
  return named_alternative_from_matches<T>(name, m, std::make_index_sequence<kCount>{});
}

}  // namespace

Result<Cli> cli_from_arg_matches(ArgMatches& matches) {
  auto command = command_from_matches<CliCommand>(matches);
  if (!command) return std::unexpected(std::move(command.error()));
  return Cli{std::move(*command)};
}

}  // namespace kivo::cli
