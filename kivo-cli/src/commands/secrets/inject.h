// `inject`: a text template with secret references between double braces,
// "{{ kivo://SHARE_ID/ITEM_ID/FIELD }}", written out with each expression
// replaced by the value it names, to standard output or to a file.
//
// An expression is two opening braces, optional white space, the reference
// (from "kivo://" up to, not including, the first "}"; line breaks belong
// to it), optional white space and two closing braces; the reference text
// is trimmed before it is parsed. Every expression is checked, and every
// opening "{{ kivo://" that begins no expression is reported, before
// anything is fetched; each distinct reference is then fetched once, in
// template order. The scan is one pass over the template, whatever it
// holds. Values are inserted as they are, with no quoting or escaping.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "cli/records/secrets.h"
#include "commands/common/session_context.h"
#include "commands/secrets/secret_resolver.h"
#include "kivo/client_fwd.h"

namespace kivo::cli {

// One expression: its byte span in the template (from its first "{" to
// after its last "}") and the reference text, trimmed.
struct TemplateExpression {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view reference;
};

// The expressions, left to right, without overlaps.
std::vector<TemplateExpression> find_template_expressions(std::string_view text);
// Where each opening "{{", white space, "kivo://" starts, left to right.
std::vector<std::size_t> find_template_openings(std::string_view text);

struct FoundReference {
  SecretReference reference;
  std::string text;  // the trimmed reference text
  std::size_t start = 0;
  std::size_t end = 0;
};

// Every expression parsed, or "Invalid secret references found in
// template:\n{}": the invalid expressions ("  line N: " and the error with
// its causes), then the unterminated openings ("  line N: Unterminated
// template expression, expected a closing '}}': " and the rest of the line,
// trailing white space removed, at most 80 characters of it followed by
// "..." when it was longer), each group in template order.
base::Result<std::vector<FoundReference>> check_template(std::string_view text);

// `check_template`, then the output: the template with each expression
// replaced by its value. A failed fetch gives "Failed to fetch secret for
// {}" (the reference as written) over its error.
boost::asio::awaitable<base::Result<base::ZeroingString>> render_template(SecretResolver& resolver,
                                                                          std::string_view text);

// Writes `data` to `path` through a temporary file in the target's
// directory renamed into place; the file gets exactly `mode`. Errors:
// "Failed to create temp file: {}", "Failed to write to temp file: {}",
// "Failed to sync temp file: {}" (the temporary path) and "Failed to rename
// temp file to {}" (the target), each over the OS error.
base::Result<void> write_file_atomically(const std::string& path, std::string_view data, unsigned mode);

// The command, after the session gate.
boost::asio::awaitable<base::Result<void>> run_inject_command(SessionCommandContext context, InjectCommand command);

// The template: the whole of `in_file`, or of `stdin_fd` without it, as
// UTF-8 text. Errors: "Failed to read input file: {}" (the path as given),
// "Failed to read from stdin", each over the read error.
base::Result<std::string> read_template(const InjectCommand& command, int stdin_fd);

// Error contexts of the atomic write (temporary file beside the target,
// flushed, renamed over it). Each passes success through and wraps an I/O
// error under its message.
template <class T>
base::Result<T> temp_file_create_context(base::Result<T> step, const std::filesystem::path& temp_path) {
  return base::with_context(std::move(step), "Failed to create temp file: " + temp_path.string());
}
template <class T>
base::Result<T> temp_file_write_context(base::Result<T> step, const std::filesystem::path& temp_path) {
  return base::with_context(std::move(step), "Failed to write to temp file: " + temp_path.string());
}
template <class T>
base::Result<T> temp_file_sync_context(base::Result<T> step, const std::filesystem::path& temp_path) {
  return base::with_context(std::move(step), "Failed to sync temp file: " + temp_path.string());
}
template <class T>
base::Result<T> temp_file_rename_context(base::Result<T> step, const std::filesystem::path& target_path) {
  return base::with_context(std::move(step), "Failed to rename temp file to " + target_path.string());
}

// "600", " 600 ", "0o600" and the like, 000 to 777. Errors quote `text` as
// given: "Invalid file mode '{}': expected octal digits (e.g. 600)",
// "Invalid octal file mode '{}': {}" (too many digits), "Invalid file mode
// '{}': must be between 000 and 777 (octal)".
base::Result<std::uint32_t> parse_octal_mode(std::string_view text);

// The output to `stdout_fd` as it is ("Failed to flush stdout" over a write
// error; a pipe without a reader ends the program with status 141 and no
// message, as on every command's standard output), or to `out_file`: refused when something is there already and
// `force` is not set ("File '{}' already exists. Use --force to
// overwrite.\n" to `stderr_fd`, then "Output file already exists"), the mode
// checked ("Invalid file mode: {}" over the parser's error), written
// atomically, and "Secrets injected successfully to: {}\n" to `stderr_fd`.
base::Result<void> write_output(const InjectCommand& command, std::string_view output, int stdout_fd,
                                int stderr_fd);

}  // namespace kivo::cli
