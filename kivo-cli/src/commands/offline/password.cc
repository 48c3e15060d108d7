#include "commands/offline/password.h"

#include <unistd.h>

#include <array>
#include <charconv>

#include "base/json.h"
#include "base/process.h"
#include "ostrel/kivo_common/password/password_scorer.h"

namespace kivo::cli {

namespace common = ostrel::kivo_common;

base::Result<base::SecretString> serialize_password_output(std::string_view password) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("password");
  w.string(password);
  w.end_object();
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
  out.push_back('\n');
  return out;
}

std::string format_numeric_score(double score) {
  // Without a precision, the fixed format gives the shortest digits that read
  // back as the same value; a score never exceeds 100, so the buffer suffices.
  std::array<char, 512> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), score, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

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
  base::write_all(STDOUT_FILENO, *text);
  return {};
}

base::Result<void> run_password_generate(const common::PasswordOptions& options, bool json) {
  auto text = password_generate_output(options, json);
  if (!text) return base::fail(std::move(text.error()));
  base::write_all(STDOUT_FILENO, text->view());
  return {};
}

}  // namespace kivo::cli
