/*
 * Generates passwords and passphrases and scores given ones, working only from the command's
 * arguments. run_password_command maps the parsed command to generator options or a password to
 * score, and a second function builds the complete text before anything is written to standard
 * output. Generated passwords travel in a SecretString up to the write; the score text is an
 * ordinary string, which holds the score and the penalties but not the password.
 */
#include "commands/offline/password.h"

#include <unistd.h>

#include <array>
#include <charconv>

#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "cli/entries.h"
#include "ostrel/kivo_common/password/password_scorer.h"

namespace kivo::cli {

namespace common = ostrel::kivo_common;

base::Result<base::SecretString> serialize_password_output(std::string_view password) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("password");
  w.string(password);
  w.end_object();
  // The document contains the password, so it is taken as a SecretString, unlike the score
  // document, which uses take().
  return w.take_secret();
}

base::Result<base::SecretString> password_generate_output(const common::PasswordOptions& options, bool json) {
  auto password = common::generate_password(options);
  if (!password) return base::fail(std::move(password.error()).context("Failed to generate password"));
  base::SecretString out;
  if (json) {
    auto text = serialize_password_output(password->view());
    if (!text) return base::fail(std::move(text.error()).context("Error serializing password"));
    out = std::move(*text);
  } else {
    out = std::move(*password);
  }
  // Neither branch has ended its line yet, so one line feed here serves both forms.
  out.push_back('\n');
  return out;
}

std::string format_numeric_score(double score) {
  // Without a precision, the fixed format gives the shortest digits that read
  // back as the same value; a score never exceeds 100, so the buffer suffices.
  std::array<char, 512> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), score, std::chars_format::fixed);
  // std::to_chars writes no terminating zero, so the length comes from `r.ptr`: for 62.5 it points
  // four characters past the start, and the result is "62.5".
  return std::string(buf.data(), r.ptr);
}

// Without penalties the JSON form still carries an empty "penalties" array, while the human form
// is just the score line. With two penalties the human form has three lines.
base::Result<std::string> password_score_output(std::string_view password, bool json) {
  const common::PasswordScore score = common::score_password(password);
  std::string out;
  if (json) {
    base::json::Writer w(base::json::Style::Pretty);
    w.begin_object();
    w.key("numeric_score");
    w.number(score.numeric_score);
    w.key("password_score");
    w.string(common::password_strength_name(score.password_score));
    w.key("penalties");
    w.begin_array();
    for (common::PasswordPenalty p : score.penalties) w.string(common::password_penalty_name(p));
    w.end_array();
    w.end_object();
    out = w.take();
    out.push_back('\n');
    return out;
  }
  out = "- Score: " + format_numeric_score(score.numeric_score) + " (" +
        std::string(common::password_strength_name(score.password_score)) + ")\n";
  for (common::PasswordPenalty p : score.penalties) {
    out += "- Penalty: ";
    out += common::password_penalty_name(p);
    out += "\n";
  }
  return out;
}

base::Result<void> print_password_score(std::string_view password, bool json) {
  auto text = password_score_output(password, json);
  if (!text) return base::fail(std::move(text.error()).context("Error serializing score"));
  return base::write_stdout(*text);
}

base::Result<void> run_password_generate(const common::PasswordOptions& options, bool json) {
  auto text = password_generate_output(options, json);
  if (!text) return base::fail(std::move(text.error()));
  return base::write_stdout(text->view());
}

namespace {

// With no default case, a compiler can warn when a new separator is left out of the switch. The
// return after it covers a value outside the enumerators and falls back to hyphens.
common::WordSeparator word_separator(WordSeparatorArg arg) {
  switch (arg) {
    case WordSeparatorArg::Hyphens:
      return common::WordSeparator::Hyphens;
    case WordSeparatorArg::Spaces:
      return common::WordSeparator::Spaces;
    case WordSeparatorArg::Periods:
      return common::WordSeparator::Periods;
    case WordSeparatorArg::Commas:
      return common::WordSeparator::Commas;
    case WordSeparatorArg::Underscores:
      return common::WordSeparator::Underscores;
    case WordSeparatorArg::Numbers:
      return common::WordSeparator::Numbers;
    case WordSeparatorArg::NumbersAndSymbols:
      return common::WordSeparator::NumbersAndSymbols;
  }
  return common::WordSeparator::Hyphens;
}

}  // namespace

boost::asio::awaitable<base::Result<void>> run_password_command(PasswordCommand command) {
  const auto generate_random = [](const PasswordGenerateCommand::Random& random) {
    common::RandomPasswordOptions options;
    options.length = random.length;
    // An option that was not given counts as on: unset becomes true, and only an explicit false
    // turns the character class off. The passphrase options below follow the same rule.
    options.numbers = random.numbers.value_or(true);
    options.uppercase_letters = random.uppercase_letters.value_or(true);
    options.symbols = random.symbols.value_or(true);
    // Random and passphrase options both convert to PasswordOptions, so the two kinds share one
    // path for generating, formatting and writing.
    return run_password_generate(options, random.output == OutputFormat::Json);
  };
  const auto generate_passphrase = [](const PasswordGenerateCommand::Passphrase& passphrase) {
    common::PassphraseOptions options;
    options.count = passphrase.count;
    options.separator = word_separator(passphrase.separator);
    options.capitalise = passphrase.capitalise.value_or(true);
    options.include_numbers = passphrase.include_numbers.value_or(true);
    return run_password_generate(options, passphrase.output == OutputFormat::Json);
  };
  // The outer visit separates scoring from generating, the inner one random passwords from
  // passphrases. Every visitor has to return the same type, base::Result<void>, or std::visit does
  // not compile. `command` is held by value, so the references passed to the visitors stay valid
  // throughout.
  co_return std::visit(
      Entries{
          [](const PasswordCommand::Score& score) {
            return print_password_score(score.password, score.output == OutputFormat::Json);
          },
          [&](const PasswordCommand::Generate& generate) {
            return std::visit(Entries{generate_random, generate_passphrase}, generate.value);
          },
      },
      command.value);
}

}  // namespace kivo::cli
