/*
 * Prepares the key pair and passphrase for an SSH key item, either from a private-key file or by
 * generating a new pair. Both ways share one passphrase reader and end in the same input record,
 * which the caller sends on. Prompts and warnings go through the console object passed in, so
 * these steps can run without a real terminal. Everything here is synchronous and may wait for a
 * user, so it belongs on a thread that is allowed to block.
 */
#include "commands/item/create_ssh.h"

#include <fmt/format.h>
#include <unistd.h>

#include "auth/cli_credential_provider.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/output.h"
#include "base/process.h"
#include "base/text.h"
#include "commands/item/command.h"
#include "kivo/ssh/generate.h"
#include "kivo/ssh/key.h"
#include "kivo/ssh/parse.h"

namespace kivo::cli {

namespace {

constexpr std::string_view kEncryptedWithoutPassphrase =
    "Warning: Private key is encrypted but password was not provided. The key will be stored encrypted.\n";

base::SecretString trimmed(const base::SecretString& entry) {
  return base::SecretString(base::trim_white_space(entry.view()));
}

// Ed25519 leaves the switch through `break` and shares the final return, which also gives the
// function a result for a value outside the enumeration.
ssh::KeyType key_type(SshKeyType type) {
  switch (type) {
    case SshKeyType::Rsa2048:
      return ssh::KeyType::Rsa2048;
    case SshKeyType::Rsa4096:
      return ssh::KeyType::Rsa4096;
    case SshKeyType::Ed25519:
      break;
  }
  return ssh::KeyType::Ed25519;
}

}  // namespace

SshKeyConsole SshKeyConsole::terminal() {
  return SshKeyConsole{[](std::string_view prompt) { return prompt_password(prompt); },
                       [](std::string_view text) { base::write_stderr(text); }};
}

// An empty optional means that no passphrase was asked for, while an optional holding empty text
// is a real, empty passphrase. Callers depend on that difference.
base::Result<std::optional<base::SecretString>> read_ssh_key_passphrase(bool enabled, bool confirm,
                                                                        const SshKeyConsole& console) {
  if (auto value = base::env_text(kSshKeyPasswordVariable)) {
    console.error_out(fmt::format("Reading password from environment variable {}\n", kSshKeyPasswordVariable));
    return base::SecretString::take(std::move(*value));
  }
  if (auto path = base::env_text(kSshKeyPasswordFileVariable)) {
    console.error_out(fmt::format("Reading password from file {}\n", *path));
    auto text = read_password_file(*path, {"Error opening password file", "Error reading password file"});
    if (!text) return std::unexpected(std::move(text.error()));
    return std::move(*text);
  }
  if (!enabled) return std::optional<base::SecretString>();
  // Ends when the entries agree or a prompt fails; there is no limit on attempts. Trimmed forms
  // are compared, so "abc " and "abc" match and "abc" is returned.
  for (;;) {
    auto first = console.prompt("Enter SSH key passphrase: ");
    if (!first) return std::unexpected(std::move(first.error()));
    if (!confirm) return trimmed(*first);
    auto second = console.prompt("Confirm SSH key passphrase: ");
    if (!second) return std::unexpected(std::move(second.error()));
    base::SecretString a = trimmed(*first);
    if (a == trimmed(*second)) return a;
    console.error_out("Passphrases do not match. Please try again.\n");
  }
}

// Builds a new error from text alone, so callers cannot find the SshKeyError in it afterwards.
base::Error ssh_key_generation_error(const base::Error& cause) {
  const ssh::SshKeyError* kind = cause.find<ssh::SshKeyError>();
  std::string text = kind != nullptr ? kind->debug_text() : cause.message();
  return base::Error(fmt::format("Failed to generate SSH key: {}", text));
}

base::Result<SshKeyItemInput> prepare_ssh_key_import(const SshKeyCommand::Import& args, const SshKeyConsole& console) {
  const std::string path = args.private_key_file.string();
  const std::string context = fmt::format("Error reading private key file: {}", path);
  auto bytes = base::read_secret_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context(context));
  if (!base::is_valid_utf8(bytes->view())) {
    return std::unexpected(base::Error("stream did not contain valid UTF-8").context(context));
  }
  base::SecretString text(bytes->view());
  // Parsing comes before the passphrase, so a file that is not a usable key fails without
  // prompting the user.
  auto key = ssh::parse_ssh_private_key(text.view());
  if (!key) return std::unexpected(std::move(key.error()));
  auto passphrase = read_ssh_key_passphrase(args.password, true, console);
  if (!passphrase) return std::unexpected(std::move(passphrase.error()));
  // The warning depends on whether a passphrase exists, not on its content: an empty one, typed or
  // set in the environment, suppresses it.
  if (!*passphrase && key->is_encrypted()) console.error_out(kEncryptedWithoutPassphrase);
  return SshKeyItemInput{args.title, std::move(text), key->public_key().to_openssh(), std::move(*passphrase)};
}

base::Result<SshKeyItemInput> prepare_ssh_key_generate(const SshKeyCommand::Generate& args,
                                                       const SshKeyConsole& console) {
  auto passphrase = read_ssh_key_passphrase(args.password, true, console);
  if (!passphrase) return std::unexpected(std::move(passphrase.error()));
  std::optional<base::SecretString> copy;
  // The generator receives a clone because the original is still needed for the item record below.
  // Without a passphrase `copy` stays empty.
  if (*passphrase) copy = (*passphrase)->clone();
  auto made = ssh::generate_ssh_key_pair(key_type(args.key_type), args.comment.value_or(""), copy);
  if (!made) return std::unexpected(ssh_key_generation_error(made.error()));
  return SshKeyItemInput{args.title, std::move(made->private_key), std::move(made->public_key), std::move(*passphrase)};
}

}  // namespace kivo::cli
