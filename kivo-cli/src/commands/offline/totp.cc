/*
 * Prints the current TOTP code for a secret or URI given as an argument. The input is parsed into
 * a definition, a token is computed from it for one point in time, and the token is formatted as
 * plain text or JSON. The clock is read only in run_totp_generate and passed on as a number, so
 * totp_generate_output can be run for a chosen time.
 */
#include "commands/offline/totp.h"

#include <unistd.h>

#include <ctime>

#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/text.h"
#include "cli/entries.h"
#include "ostrel/kivo_totp/totp.h"

namespace kivo::cli {

namespace totp = ostrel::kivo_totp;

base::Result<base::SecretString> serialize_token_output(std::string_view token) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("token");
  w.string(token);
  w.end_object();
  return w.take_secret();
}

base::Result<base::SecretString> totp_generate_output(std::string_view secret_or_uri, bool json, std::uint64_t now) {
  // The trimmed view serves this test only: input of nothing but white space gets its own message
  // instead of the longer parse error.
  if (base::trim_white_space(secret_or_uri).empty()) return base::fail("Empty secret or URI");
  // The value goes to the parser as given: the URL reader strips what it
  // ignores, and a bare secret loses its white space there.
  auto definition = totp::parse_totp_uri(secret_or_uri);
  if (!definition) {
    return base::fail(totp::to_error(definition.error())
                          .context("Failed to parse TOTP URI or secret. Please provide a valid TOTP URI "
                                   "(otpauth://...) or base32 secret"));
  }
  auto token = totp::generate_token(*definition, now);
  if (!token) return base::fail(totp::to_error(token.error()).context("Failed to generate TOTP token"));
  base::SecretString out;
  if (json) {
    auto text = serialize_token_output(token->view());
    if (!text) return base::fail(std::move(text.error()).context("Error serializing TOTP token"));
    out = std::move(*text);
  } else {
    out = std::move(*token);
  }
  out.push_back('\n');
  return out;
}

base::Result<void> run_totp_generate(std::string_view secret_or_uri, bool json) {
  const std::time_t now = std::time(nullptr);
  // std::time returns -1 on failure, which as an unsigned 64-bit number would become
  // 18446744073709551615, so a negative time is passed as 0.
  auto text = totp_generate_output(secret_or_uri, json, now < 0 ? 0 : static_cast<std::uint64_t>(now));
  if (!text) return base::fail(std::move(text.error()));
  return base::write_stdout(text->view());
}

boost::asio::awaitable<base::Result<void>> run_totp_command(TotpCommand command) {
  co_return std::visit(Entries{
                           [](const TotpCommand::Generate& generate) {
                             return run_totp_generate(generate.secret_or_uri, generate.output == OutputFormat::Json);
                           },
                       },
                       command.value);
}

}  // namespace kivo::cli
