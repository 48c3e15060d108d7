// The `totp` command: the current code of a TOTP secret or otpauth URI.
//
// It needs no session. As with `password`, one layer returns the exact text
// for standard output and one writes it there.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "cli/records/offline.h"

namespace kivo::cli {

// `{"token": "<code>"}` in the indented form (two spaces), without a final
// line feed.
base::Result<base::SecretString> serialize_token_output(std::string_view token);

// What `totp generate` writes for the value at Unix time `now`: the code and
// a line feed, or its JSON object and a line feed. Fails with "Empty secret
// or URI", "Failed to parse TOTP URI or secret. Please provide a valid TOTP
// URI (otpauth://...) or base32 secret", "Failed to generate TOTP token" or
// "Error serializing TOTP token", the TOTP error being the cause.
base::Result<base::SecretString> totp_generate_output(std::string_view secret_or_uri, bool json, std::uint64_t now);

// Computes the code at the current time and writes it to standard output.
base::Result<void> run_totp_generate(std::string_view secret_or_uri, bool json);

// The `totp` command; it needs no session.
boost::asio::awaitable<base::Result<void>> run_totp_command(TotpCommand command);

}  // namespace kivo::cli
