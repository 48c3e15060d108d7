// The records of the commands that run without a session: `password`, `totp` and `support`.
// (The field kinds are described in cli/commands.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cli/value_lists.h"

namespace kivo::cli {

struct PasswordGenerateCommand {
  struct Random {
    std::uint32_t length = 16;
    std::optional<bool> numbers;
    std::optional<bool> uppercase_letters;
    std::optional<bool> symbols;
    OutputFormat output = OutputFormat::Human;
  };
  struct Passphrase {
    WordSeparatorArg separator = WordSeparatorArg::Hyphens;
    std::optional<bool> capitalise;
    std::optional<bool> include_numbers;
    std::uint32_t count = 5;
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<Random, Passphrase> value;
};

struct PasswordCommand {
  using Generate = PasswordGenerateCommand;
  struct Score {
    std::string password;
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<Generate, Score> value;
};

struct TotpCommand {
  struct Generate {
    std::string secret_or_uri;
    OutputFormat output = OutputFormat::Human;
  };
  std::variant<Generate> value;
};

struct SupportCommand {};

}  // namespace kivo::cli
