/*
 * Reads files and open descriptors to their end, as bytes, UTF-8 text or secret bytes. The public
 * functions differ in how they open the file, whether a missing one is an error, and which
 * container they fill; one shared loop does the reading. Opening and reading carry separate
 * context strings, so the error tells which step failed. Descriptors opened here are closed on
 * return by their owner, while those passed in as `int` stay open.
 */
#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/os_error.h"
#include "base/own_file.h"

namespace base {

namespace {

// An empty context leaves the error as it is, so callers can pass none.
Error add_context(Error error, std::string_view context) {
  if (context.empty()) return error;
  return std::move(error).context(std::string(context));
}

// Opens `path` for reading; the OS error's errno stays in `errno`.
UniqueFd open_for_reading(const std::string& path, FileLinks links) {
  int flags = O_RDONLY | O_CLOEXEC;
  // Covers the last path component only; links in the directories before it are still followed.
  if (links == FileLinks::Refuse) flags |= O_NOFOLLOW;
  return UniqueFd(::open(path.c_str(), flags));
}

// Reads `fd` to its end into `out` (anything with `append(span)`), leaving
// it open. `buffer` is wiped afterwards, so a secret leaves no copy on the
// stack.
template <typename Out>
Result<void> read_to_end(int fd, Out& out, FileReadContext context) {
  std::uint8_t buffer[4096];
  Result<void> result;
  // Both ways out are a `break`, never a `return`, so the wipe below the loop is reached. After an
  // error `out` keeps what was read so far, and the callers drop it.
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal arrived before any data did; nothing is lost, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(add_context(last_os_error(), context.read));
      break;
    }
    if (n == 0) break;
    out.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
  }
  secure_zero(buffer, sizeof buffer);
  return result;
}

// `Bytes` with the `append` of the secret buffer.
struct ByteSink {
  Bytes bytes;
  void append(std::span<const std::uint8_t> more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
};

// `std::string` with the `append` of the secret buffer.
struct TextSink {
  std::string text;
  void append(std::span<const std::uint8_t> more) { text.append(as_text(more)); }
};

// Checks the text as a whole, because a character may be split between two reads of the buffer.
Result<std::string> utf8_text(TextSink sink, std::string_view read_context) {
  if (!is_valid_utf8(sink.text)) return std::unexpected(add_context(Error(std::string(kNotUtf8Text)), read_context));
  return std::move(sink.text);
}

}  // namespace

Result<std::string> read_text_file(const std::string& path, FileReadContext context) {
  UniqueFd fd = open_for_reading(path, FileLinks::Follow);
  if (!fd) return std::unexpected(add_context(last_os_error(), context.open));
  TextSink sink;
  if (auto read = read_to_end(fd.get(), sink, context); !read) return std::unexpected(std::move(read.error()));
  return utf8_text(std::move(sink), context.read);
}

// Starts at the descriptor's current offset, not at the beginning of the file.
Result<std::string> read_text_to_end(int fd, std::string_view read_context) {
  TextSink sink;
  // Nothing is opened here, so the open context stays empty.
  if (auto read = read_to_end(fd, sink, FileReadContext{{}, read_context}); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return utf8_text(std::move(sink), read_context);
}

Result<Bytes> read_bytes_to_end(int fd, std::string_view read_context) {
  ByteSink sink;
  if (auto read = read_to_end(fd, sink, FileReadContext{{}, read_context}); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return std::move(sink.bytes);
}

Result<Bytes> read_whole_file(const std::string& path, FileReadContext context, FileLinks links) {
  UniqueFd fd = open_for_reading(path, links);
  if (!fd) return std::unexpected(add_context(last_os_error(), context.open));
  ByteSink sink;
  if (auto read = read_to_end(fd.get(), sink, context); !read) return std::unexpected(std::move(read.error()));
  return std::move(sink.bytes);
}

Result<std::optional<Bytes>> read_file_if_present(const std::string& path, FileReadContext context) {
  UniqueFd fd = open_for_reading(path, FileLinks::Follow);
  // `errno` must be looked at before any other call can change it. A missing file is a success
  // without a value, whereas an empty file gives a value with no bytes.
  if (!fd && errno == ENOENT) return std::optional<Bytes>{};
  if (!fd) return std::unexpected(add_context(last_os_error(), context.open));
  ByteSink sink;
  if (auto read = read_to_end(fd.get(), sink, context); !read) return std::unexpected(std::move(read.error()));
  return std::optional<Bytes>(std::move(sink.bytes));
}

// Appends straight to the secret buffer, so the contents never pass through an ordinary `Bytes`.
Result<SecretBytes> read_secret_file(const std::string& path, FileReadContext context, FileLinks links) {
  UniqueFd fd = open_for_reading(path, links);
  if (!fd) return std::unexpected(add_context(last_os_error(), context.open));
  SecretBytes out;
  if (auto read = read_to_end(fd.get(), out, context); !read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<SecretBytes> read_secret_file_at(int dir, const std::string& name, FileReadContext context,
                                        std::string_view shown, OtherLinks other_links) {
  // Without a `shown` name, the file's own name is passed in its place.
  auto fd = open_own_file_at(dir, name, O_RDONLY, 0, shown.empty() ? std::string_view(name) : shown, other_links);
  if (!fd) return std::unexpected(add_context(std::move(fd.error()), context.open));
  SecretBytes out;
  if (auto read = read_to_end(fd->get(), out, context); !read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<std::optional<Bytes>> read_own_file_if_present_at(int dir, const std::string& name, FileReadContext context,
                                                         std::string_view shown, OtherLinks other_links) {
  auto fd = open_own_file_at(dir, name, O_RDONLY, 0, shown, other_links);
  if (!fd) {
    // The failure arrives as an `Error`, so the code is taken from its payload and not from
    // `errno`. Errors without an `OsError` payload are passed on like other failures.
    const auto* os = fd.error().payload<OsError>();
    if (os != nullptr && os->code == ENOENT) return std::optional<Bytes>{};
    return std::unexpected(add_context(std::move(fd.error()), context.open));
  }
  ByteSink sink;
  if (auto read = read_to_end(fd->get(), sink, context); !read) return std::unexpected(std::move(read.error()));
  return std::optional<Bytes>(std::move(sink.bytes));
}

}  // namespace base
