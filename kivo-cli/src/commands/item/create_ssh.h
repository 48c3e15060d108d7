// `item create ssh-key import` and `item create ssh-key generate`: an SSH key
// pair stored as an item, read from a private-key file or newly made.
//
// Both settle the vault first (the stored default vault when neither
// `--share-id` nor `--vault-name` is given, the agent reason in an agent
// session, then exactly one of the two options), then the key and its
// passphrase, and only then create the item, report it in an agent session
// and print its identifier. Nothing is sent before the key is ready.
//
// The passphrase comes from OSTREL_KIVO_SSH_KEY_PASSWORD, else from the file
// OSTREL_KIVO_SSH_KEY_PASSWORD_FILE names, whether or not `--password` is
// given; only the prompt depends on `--password`. An imported key is stored
// exactly as read (an encrypted one stays encrypted; its passphrase is not
// checked against it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "cli/records/item.h"
#include "commands/common/item_context.h"

namespace kivo::cli {

inline constexpr const char* kSshKeyPasswordVariable = "OSTREL_KIVO_SSH_KEY_PASSWORD";
inline constexpr const char* kSshKeyPasswordFileVariable = "OSTREL_KIVO_SSH_KEY_PASSWORD_FILE";

// The terminal and standard error, as the SSH-key steps use them.
struct SshKeyConsole {
  // Asks with hidden input (the terminal prompt by default).
  std::function<base::Result<base::SecretString>(std::string_view prompt)> prompt;
  // Writes to standard error.
  std::function<void(std::string_view text)> error_out;

  static SshKeyConsole terminal();
};

// The passphrase of an SSH key, from the first source that has one:
//   1. OSTREL_KIVO_SSH_KEY_PASSWORD, exactly as set (also empty), after the
//      line "Reading password from environment variable {}";
//   2. the file named by OSTREL_KIVO_SSH_KEY_PASSWORD_FILE, trimmed, after
//      "Reading password from file {}" ("Error opening password file" or
//      "Error reading password file" over the OS error);
//   3. nothing when `enabled` is false;
//   4. the prompt "Enter SSH key passphrase: ", and with `confirm` also
//      "Confirm SSH key passphrase: ", asked again after "Passphrases do not
//      match. Please try again." until the two entries agree.
// A variable that is not valid UTF-8 counts as unset. Entries are trimmed of
// White_Space; the empty entry is a passphrase.
base::Result<std::optional<base::SecretString>> read_ssh_key_passphrase(bool enabled, bool confirm,
                                                                        const SshKeyConsole& console);

// "Failed to generate SSH key: {}" with the generator's error in its debug
// form, e.g. GenerationFailed("..."), and no cause.
base::Error ssh_key_generation_error(const base::Error& cause);

// What the SSH-key item is made of.
struct SshKeyItemInput {
  std::string title;
  base::SecretString private_key;
  std::string public_key;  // OpenSSH one-line form
  std::optional<base::SecretString> passphrase;
};

// The key-specific steps of `import`: the file read whole as UTF-8 ("Error
// reading private key file: {}" over the cause), parsed (the parser's error
// unchanged), the passphrase, and the warning "Warning: Private key is
// encrypted but password was not provided. The key will be stored
// encrypted." when an encrypted key comes without one. Blocks.
base::Result<SshKeyItemInput> prepare_ssh_key_import(const SshKeyCommand::Import& args, const SshKeyConsole& console);

// The key-specific steps of `generate`: the passphrase, then the key pair
// (ssh_key_generation_error on failure). Blocks.
base::Result<SshKeyItemInput> prepare_ssh_key_generate(const SshKeyCommand::Generate& args,
                                                       const SshKeyConsole& console);

// The whole `ssh-key` subcommand.
boost::asio::awaitable<base::Result<void>> run_item_create_ssh_key(const ItemCommandContext& ctx, SshKeyArgs args);

}  // namespace kivo::cli
