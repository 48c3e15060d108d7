// The secrets a login needs, from the environment, a file or a prompt, and
// the terminal prompt with hidden input.
#pragma once

#include <optional>
#include <string>

#include "base/file.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/host/auth_interfaces.h"

namespace kivo::cli {

// Shows `prompt` on the terminal (/dev/tty) and reads one line with echo off;
// echo is restored on every path. The line end is not part of the answer.
// Fails with "Error prompting for password" when there is no terminal or the
// input ends.
base::Result<base::SecretString> prompt_password(std::string_view prompt);

// Gives the terminal whose echo a prompt turned off its settings from
// before, while the prompt waits; nothing otherwise. Async-signal-safe: for
// the handlers of signals that end the program.
void restore_prompt_terminal();

// Ends the process as `signal`'s default action does: the action put back,
// the signal unblocked in the calling thread and raised again.
// Async-signal-safe.
void end_by_default_action(int signal);

// The same over given descriptors (a terminal or not), for tests.
base::Result<base::SecretString> prompt_password_on(int in_fd, int out_fd, std::string_view prompt);

// The password in the file at `path`, without White_Space at either end;
// failures carry `context` (a text that is not UTF-8 is a read failure).
base::Result<base::SecretString> read_password_file(const std::string& path, base::FileReadContext context);

// The password of an encrypted export archive: from the named variable, or
// asked twice at the terminal.
base::Result<base::SecretString> archive_password(const std::optional<std::string>& variable);

class CliCredentialProvider final : public CredentialProvider {
 public:
  // OSTREL_KIVO_EXTRA_PASSWORD, else the file OSTREL_KIVO_EXTRA_PASSWORD_FILE
  // names (trimmed), else a prompt.
  boost::asio::awaitable<base::Result<base::SecretString>> get_extra_password() override;
  // OSTREL_KIVO_PERSONAL_ACCESS_TOKEN; there is no prompt.
  boost::asio::awaitable<base::Result<base::SecretString>> get_personal_access_token() override;
};

}  // namespace kivo::cli
