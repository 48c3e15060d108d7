// `item create <kind>`: one flow per kind, from options or from a JSON
// template (item_templates.h), each ending in the kind's creator of the core
// library (kivo/item/create_kinds.h).
//
// Order of each flow: whether anything was asked (login, note, credit card),
// the stored default vault when neither `--share-id` nor `--vault-name` is
// given, `--get-template` (which prints and ignores every other option), the
// choice of exactly one vault option, then the options or the template. The
// creation itself checks the agent reason in agent sessions, resolves a vault
// name, creates the item, reports the creation to the agent monitor (a failed
// report fails the command although the item exists) and prints the new
// item's identifier as one line, whatever the output format. Nothing is
// printed on failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "cli/records/item.h"
#include "commands/common/item_context.h"
#include "ostrel/kivo_common/password/password_generator.h"

namespace kivo::cli {

// The generation `--generate-password[=SETTINGS]` asks for: empty settings
// give 16 characters with numbers, uppercase letters and symbols; else
// "LENGTH[,uppercase][,symbols]" with numbers always on. Errors: "Invalid
// length: {first piece}" over the number's error; "Unknown password option:
// {piece as written}".
base::Result<ostrel::kivo_common::RandomPasswordOptions> password_settings(std::string_view settings);

// `--generate-passphrase[=WORD_COUNT]`: five words when empty; hyphens,
// capitals and numbers. Error: "Invalid word count: {}" over the number's
// error.
base::Result<ostrel::kivo_common::PassphraseOptions> passphrase_settings(std::string_view words);

// The login's password from the options: a generated password, else a
// generated passphrase (under the organization's password policy), else
// `--password`. Generation failures: "Failed to generate default password",
// "Failed to generate custom password", "Failed to generate default
// passphrase", "Failed to generate custom passphrase", each over its cause.
boost::asio::awaitable<base::Result<std::optional<std::string>>> settle_login_password(const ItemCommandContext& ctx,
                                                                                       const LoginArgs& args);

// The whole template text from standard input ("-") or the file, checked to
// be UTF-8; held in a zeroizing buffer since a template may carry secrets.
// `stdin_context` wraps a failed standard-input read; a file read fails with
// "Error reading template file: {path}".
boost::asio::awaitable<base::Result<base::SecretString>> read_template_source(const std::string& source,
                                                                              std::string_view stdin_context);

}  // namespace kivo::cli
