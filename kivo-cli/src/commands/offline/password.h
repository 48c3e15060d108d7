// The `password` command: random passwords, passphrases and the strength score.
//
// It needs no session: the runner calls it before any session is loaded, and
// it makes no request and touches no storage. Each operation comes in two
// layers: one that returns the exact text for standard output, and one that
// writes it there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "cli/records/offline.h"
#include "ostrel/kivo_common/password/password_generator.h"

namespace kivo::cli {

// `{"password": "<text>"}` in the indented form (two spaces), without a final
// line feed.
base::Result<base::SecretString> serialize_password_output(std::string_view password);

// What `password generate random|passphrase` writes: the password and a line
// feed, or its JSON object and a line feed. Fails with "Failed to generate
// password" over the generator's error, or "Error serializing password".
base::Result<base::SecretString> password_generate_output(const ostrel::kivo_common::PasswordOptions& options,
                                                          bool json);

// The numeric score as the human form prints it: the shortest decimal that
// reads back as the same value, never with an exponent, without a fraction
// when whole ("100", "6.250000000000001").
std::string format_numeric_score(double score);

// What `password score` writes: "- Score: {} ({})\n" and one "- Penalty: {}\n"
// per penalty, or the JSON object with "numeric_score", "password_score" and
// "penalties" and a line feed. Fails with "Error serializing score".
base::Result<std::string> password_score_output(std::string_view password, bool json);

// Scores `password` and writes the result to standard output.
base::Result<void> print_password_score(std::string_view password, bool json);

// Generates and writes the password to standard output; nothing is written
// when generation fails.
base::Result<void> run_password_generate(const ostrel::kivo_common::PasswordOptions& options, bool json);

// The `password` command: its options mapped to the generator's, then
// `score` or `generate`. It needs no session.
boost::asio::awaitable<base::Result<void>> run_password_command(PasswordCommand command);

}  // namespace kivo::cli
