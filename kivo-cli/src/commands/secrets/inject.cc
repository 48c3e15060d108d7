/*
 * Fills the secret references of a text template and writes the result to standard output or to a
 * file. The command reads the whole template, renders it in memory and only then writes, so a bad
 * reference or a failed fetch leaves the destination untouched. Rendering starts with a check that
 * runs two scans over the same text, one for complete expressions and one for bare openings, and
 * reports the openings that no expression covers. The byte positions found there then drive the
 * copying of literal text and values. File reads and writes go through `run_blocking`, while
 * fetches are awaited in turn.
 */
#include "commands/secrets/inject.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/blocking.h"
#include "base/error_text.h"
#include "base/file.h"
#include "base/output.h"
#include "base/process.h"
#include "base/text.h"
#include "commands/common/agent_reason.h"
#include "kivo-fs/file_system.h"
#include "kivo/telemetry/usage_events.h"

namespace kivo::cli {

namespace {

// The nine permission bits, 511 in decimal; "1000" is 512 and is refused.
constexpr std::uint32_t kMaxFileMode = 0777;

base::Error octal_mode_overflow_error(std::string_view text, std::string_view parse_error) {
  return base::Error(fmt::format("Invalid octal file mode '{}': {}", text, parse_error));
}

}  // namespace

// Each digit shifts the value by three bits: "0o600" goes 6, 48, 384. A character that is not
// octal is reported ahead of a number that is too large, since the loop runs to the end even after
// an overflow.
base::Result<std::uint32_t> parse_octal_mode(std::string_view text) {
  std::string_view digits = base::trim_white_space(text);
  auto not_octal = [&] { return base::fail(fmt::format("Invalid file mode '{}': expected octal digits (e.g. 600)", text)); };
  // A bare "0o" must be caught here: with its prefix removed no digits remain, the loop would not
  // run and the result would be mode 0.
  if (digits.empty() || digits == "0o") return not_octal();
  if (digits.starts_with("0o")) digits.remove_prefix(2);
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '7') return not_octal();
    // The value is at most 0xffffffff before this step, so the product fits in 64 bits however
    // many digits follow.
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffu) overflow = true;
    if (overflow) value = 0xffffffffu;  // keeps checking the remaining characters
  }
  // "40000000000" is 2 to the 32nd and ends here; smaller numbers above 0777 get the range message
  // below.
  if (overflow) return std::unexpected(octal_mode_overflow_error(text, "number too large to fit in target type"));
  if (value > kMaxFileMode) {
    return base::fail(fmt::format("Invalid file mode '{}': must be between 000 and 777 (octal)", text));
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

constexpr std::string_view kScheme = "kivo://";

// The end of the White_Space run at `pos`.
std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    // The code point is decoded on a copy, so `pos` stays in front of the first character that is
    // not white space.
    std::size_t next = pos;
    if (!base::is_white_space(base::next_code_point(text, next))) break;
    pos = next;
  }
  return pos;
}

// Where "{{", white space and "kivo://" starting at `open` end, or npos.
std::size_t opening_end(std::string_view text, std::size_t open) {
  // `open` must be the position of a "{{". The result is then at most the text's size, where
  // `substr` gives an empty view instead of throwing.
  const std::size_t scheme = skip_white_space(text, open + 2);
  if (text.substr(scheme, kScheme.size()) != kScheme) return std::string_view::npos;
  return scheme + kScheme.size();
}

std::string_view trim_end(std::string_view text) {
  // Trimming the start would stop at once: the text begins with "{".
  return base::trim_white_space(text);
}

// How much of the rest of its line an unterminated opening quotes.
constexpr std::size_t kExcerptCharacters = 80;

// The rest of the line from `open`, trailing white space removed; when more
// than kExcerptCharacters remain, that many followed by "...". Only the
// excerpt and the white space after it are read, so a long line with many
// openings gives a message of a bounded size per opening.
std::string unterminated_excerpt(std::string_view text, std::size_t open) {
  // `count` counts code points while `pos` moves in bytes, so the cut never splits a multi-byte
  // character.
  std::size_t pos = open;
  for (std::size_t count = 0; count < kExcerptCharacters && pos < text.size() && text[pos] != '\n'; ++count) {
    base::next_code_point(text, pos);
  }
  const std::string_view head = text.substr(open, pos - open);
  // Decides whether anything was cut off. Eighty characters followed by only spaces up to the line
  // break get no "..."; a shorter line is already at its end and skips the loop.
  while (pos < text.size() && text[pos] != '\n') {
    std::size_t next = pos;
    if (!base::is_white_space(base::next_code_point(text, next))) return std::string(head) + "...";
    pos = next;
  }
  return std::string(trim_end(head));
}

// Counts line breaks up to increasing positions, so that numbering all the
// lines of a template costs one pass.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  // Gives a line number counted from 1. Positions must not decrease between calls: the scan never
  // goes back, so an earlier position would get the line already reached.
  std::size_t line_of(std::size_t pos) {
    for (; scanned_ < pos; ++scanned_) {
      if (text_[scanned_] == '\n') ++breaks_;
    }
    return breaks_ + 1;
  }

 private:
  std::string_view text_;
  // Line breaks before this offset are already in `breaks_`.
  std::size_t scanned_ = 0;
  std::size_t breaks_ = 0;
};

}  // namespace

std::vector<TemplateExpression> find_template_expressions(std::string_view text) {
  std::vector<TemplateExpression> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = text.find("{{", from);
    if (open == std::string_view::npos) break;
    const std::size_t reference = skip_white_space(text, open + 2);
    if (text.substr(reference, kScheme.size()) != kScheme) {
      from = open + 1;
      continue;
    }
    // The reference runs up to the first "}"; it must hold a character after
    // the scheme. Any opening before that "}" meets the same one, so when it
    // is not followed by a second "}" none of them can match and the search
    // goes on after it.
    const std::size_t after_scheme = reference + kScheme.size();
    const std::size_t close = text.find('}', after_scheme);
    // Without a "}" in the rest of the text, no later opening can be closed either.
    if (close == std::string_view::npos) break;
    if (close == after_scheme) {
      from = open + 1;
      continue;
    }
    if (close + 1 >= text.size() || text[close + 1] != '}') {
      from = close + 1;
      continue;
    }
    out.push_back({open, close + 2, base::trim_white_space(text.substr(reference, close - reference))});
    from = close + 2;
  }
  return out;
}

// Looks for no closing braces, so it also returns the openings of complete expressions; the caller
// sorts them out.
std::vector<std::size_t> find_template_openings(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = text.find("{{", from);
    if (open == std::string_view::npos) break;
    const std::size_t end = opening_end(text, open);
    if (end == std::string_view::npos) {
      from = open + 1;
      continue;
    }
    out.push_back(open);
    from = end;
  }
  return out;
}

// Errors are collected rather than returned at the first one, so one run shows them all. A single
// error discards the references that did parse.
base::Result<std::vector<FoundReference>> check_template(std::string_view text) {
  const std::vector<TemplateExpression> expressions = find_template_expressions(text);
  std::vector<FoundReference> found;
  std::vector<std::string> errors;
  LineCounter expression_lines(text);
  for (const auto& expression : expressions) {
    auto parsed = parse_secret_reference(expression.reference);
    if (!parsed) {
      errors.push_back(fmt::format("  line {}: {}", expression_lines.line_of(expression.start),
                                   base::format_with_causes(parsed.error())));
      continue;
    }
    // The text is copied, but `start` and `end` remain offsets into the template and are
    // meaningful only with it.
    found.push_back({std::move(*parsed), std::string(expression.reference), expression.start, expression.end});
  }

  // A second counter is needed because the openings start again from the top of the template,
  // while the first one may already stand near its end.
  LineCounter opening_lines(text);
  std::size_t next_expression = 0;
  // Both lists ascend, so one index walks the expressions alongside the openings.
  for (const std::size_t open : find_template_openings(text)) {
    while (next_expression < expressions.size() && expressions[next_expression].end <= open) ++next_expression;
    if (next_expression < expressions.size() && expressions[next_expression].start <= open) continue;
    errors.push_back(fmt::format("  line {}: Unterminated template expression, expected a closing '}}}}': {}",
                                 opening_lines.line_of(open), unterminated_excerpt(text, open)));
  }

  if (!errors.empty()) {
    return base::fail(fmt::format("Invalid secret references found in template:\n{}", fmt::join(errors, "\n")));
  }
  return found;
}

// The coroutine keeps a reference and a view, so the resolver and the template must stay alive
// until it finishes.
boost::asio::awaitable<base::Result<base::ZeroingString>> render_template(SecretResolver& resolver,
                                                                          std::string_view text) {
  auto checked = check_template(text);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  base::ZeroingString output;
  output.reserve(text.size());
  std::size_t position = 0;
  for (const FoundReference& found : *checked) {
    // Copies the literal text since the previous expression; `position` then skips the expression
    // itself.
    output.append(text.substr(position, found.start - position));
    position = found.end;
    std::optional<base::SecretString> value = co_await resolver.cached(found.reference);
    if (!value) {
      auto fetched = co_await resolver.fetch(found.reference);
      if (!fetched) {
        co_return base::fail(
            std::move(fetched.error()).context(fmt::format("Failed to fetch secret for {}", found.text)));
      }
      // Remembering the value lets a later expression with the same reference find it in the
      // cache. This comes before the move below, which empties `fetched`.
      co_await resolver.remember(found.reference, *fetched);
      value = std::move(*fetched);
    }
    output.append(value->view());
  }
  // The text after the last expression, or the whole template when it has none.
  output.append(text.substr(position));
  co_return output;
}

base::Result<void> write_file_atomically(const std::string& path, std::string_view data, unsigned mode) {
  auto written = fs::replace_file_atomically(path, base::as_bytes(data), mode);
  if (written) return written;
  const auto* failure = written.error().find<fs::AtomicWriteFailure>();
  switch (failure->step) {
    case fs::AtomicWriteStep::Create:
      return temp_file_create_context(std::move(written), failure->temp_path);
    case fs::AtomicWriteStep::Write:
      return temp_file_write_context(std::move(written), failure->temp_path);
    case fs::AtomicWriteStep::Sync:
      return temp_file_sync_context(std::move(written), failure->temp_path);
    // Leaves the switch for the last return, which names the target instead of the temporary file.
    case fs::AtomicWriteStep::Rename:
      break;
  }
  return temp_file_rename_context(std::move(written), path);
}

base::Result<std::string> read_template(const InjectCommand& command, int stdin_fd) {
  if (command.in_file) {
    return base::with_context(base::read_text_file(*command.in_file),
                              fmt::format("Failed to read input file: {}", *command.in_file));
  }
  return base::with_context(base::read_text_to_end(stdin_fd), "Failed to read from stdin");
}

base::Result<void> write_output(const InjectCommand& command, std::string_view output, int stdout_fd,
                                int stderr_fd) {
  // On this path neither `force` nor `file_mode` is looked at.
  if (!command.out_file) {
    // A pipe whose reader has gone ends the program as it ends every other
    // command; any other failed write is this command's own failure.
    auto written = base::write_without_sigpipe(stdout_fd, output);
    if (!written) base::exit_on_closed_pipe(written.error());
    return base::with_context(std::move(written), "Failed to flush stdout");
  }
  const std::string& path = *command.out_file;
  struct stat st {};
  // Anything `stat` finds counts as existing, a directory included; when it fails for whatever
  // reason, the write goes ahead.
  if (::stat(path.c_str(), &st) == 0 && !command.force) {
    (void)base::write_all(stderr_fd, fmt::format("File '{}' already exists. Use --force to overwrite.\n", path));
    return base::fail("Output file already exists");
  }
  // Parsed before the write, so an invalid mode creates no file.
  auto mode = parse_octal_mode(command.file_mode);
  if (!mode) return base::fail(std::move(mode.error()).context(fmt::format("Invalid file mode: {}", command.file_mode)));
  if (auto written = write_file_atomically(path, output, *mode); !written) return written;
  (void)base::write_all(stderr_fd, fmt::format("Secrets injected successfully to: {}\n", path));
  return {};
}

boost::asio::awaitable<base::Result<void>> run_inject_command(SessionCommandContext context, InjectCommand command) {
  std::shared_ptr<KivoClient> client = std::move(context.client);
  // Comes first, so a refusal ends the command before standard input is read.
  if (auto agent = check_agent_reason(*client); !agent) co_return std::unexpected(std::move(agent.error()));

  // The lambda refers to `command`, a coroutine parameter that lives in the frame until the
  // command ends.
  auto reading = base::run_blocking([&command] { return read_template(command, STDIN_FILENO); });
  auto text = co_await std::move(reading);
  if (!text) co_return std::unexpected(std::move(text.error()));

  // Sent once the template has been read: an unreadable template sends no event, a failed
  // rendering has already sent one.
  const CommandExecutedEvent event("inject");
  co_await emit_telemetry_event(*client, event);

  SecretResolver resolver{std::shared_ptr<const KivoClient>(client), SecretUse::Shown};
  auto rendering = render_template(resolver, *text);
  auto output = co_await std::move(rendering);
  if (!output) co_return base::fail(std::move(output.error()).context("Failed to process template"));

  // `output` is captured by reference and stays in the frame until the write has been awaited.
  auto writing = base::run_blocking([&command, &output] {
    return write_output(command, std::string_view(output->data(), output->size()), STDOUT_FILENO, STDERR_FILENO);
  });
  co_return co_await std::move(writing);
}

}  // namespace kivo::cli
