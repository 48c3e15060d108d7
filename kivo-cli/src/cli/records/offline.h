// The records of the commands that run without a session: `password`, `totp` and `support`.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/record_fields.h"
#include "cli/value_lists.h"

namespace kivo::cli {

struct PasswordGenerateCommand {
  struct Random {
    std::uint32_t length = 16;
    std::optional<bool> numbers;
    std::optional<bool> uppercase_letters;
    std::optional<bool> symbols;
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("length", &Random::length), arg_field("numbers", &Random::numbers),
                      arg_field("uppercase_letters", &Random::uppercase_letters),
                      arg_field("symbols", &Random::symbols), arg_field("output", &Random::output));
    }
  };
  struct Passphrase {
    WordSeparatorArg separator = WordSeparatorArg::Hyphens;
    std::optional<bool> capitalise;
    std::optional<bool> include_numbers;
    std::uint32_t count = 5;
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("separator", &Passphrase::separator), arg_field("capitalise", &Passphrase::capitalise),
                      arg_field("include_numbers", &Passphrase::include_numbers),
                      arg_field("count", &Passphrase::count), arg_field("output", &Passphrase::output));
    }
  };
  std::variant<Random, Passphrase> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"random", "passphrase"});
};

struct PasswordCommand {
  using Generate = PasswordGenerateCommand;
  struct Score {
    std::string password;
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("password", &Score::password), arg_field("output", &Score::output));
    }
  };
  std::variant<Generate, Score> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"generate", "score"});
};

struct TotpCommand {
  struct Generate {
    std::string secret_or_uri;
    OutputFormat output = OutputFormat::Human;
    static constexpr auto arg_fields() {
      return arg_list(arg_field("secret_or_uri", &Generate::secret_or_uri), arg_field("output", &Generate::output));
    }
  };
  std::variant<Generate> value;
  static constexpr auto subcommand_names = std::to_array<std::string_view>({"generate"});
};

struct SupportCommand {};

}  // namespace kivo::cli
