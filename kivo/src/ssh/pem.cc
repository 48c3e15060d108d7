/*
 * Reads and writes a single PEM block. Reading splits the text into lines, matches the BEGIN label
 * with the END label, joins the lines between them and decodes the result as one base64 string.
 * Writing encodes the body and cuts it into lines. The base64 text sits in secret strings because
 * it is as sensitive as the key.
 */
#include "ssh/pem.h"

#include <fmt/format.h>

#include <vector>

#include "base/encoding.h"

namespace kivo::ssh {

namespace {

constexpr std::string_view kDashes = "-----";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The label of a "-----BEGIN label-----" or "-----END label-----" line.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view word) {
  if (!line.starts_with(kDashes) || !line.ends_with(kDashes)) return std::nullopt;
  // A line of five to nine dashes passes both tests with overlapping runs. The count then wraps
  // around, substr clamps it, and the leftover dashes fail the word test below.
  line = line.substr(kDashes.size(), line.size() - 2 * kDashes.size());
  if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return std::nullopt;
  return line.substr(word.size() + 1);
}

}  // namespace

base::Result<PemBlock> read_pem(std::string_view text, std::optional<std::size_t> line_width) {
  // Trimming first lets the first and last lines be taken as the boundaries even when blank lines
  // surround the block.
  text = trim(text);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2) return base::fail("PEM: no BEGIN and END lines");
  auto begin = boundary_label(lines.front(), "BEGIN");
  if (!begin) return base::fail("PEM: the text does not begin with a BEGIN line");
  auto end = boundary_label(lines.back(), "END");
  if (!end) return base::fail("PEM: the text does not end with an END line");
  if (*begin != *end) return base::fail(fmt::format("PEM: BEGIN {} ended by END {}", *begin, *end));

  base::SecretString joined;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    auto line = lines[i];
    // A colon is outside the base64 alphabet, so it can only mean a header. Testing here gives a
    // clearer error than the decoder would.
    if (line.find(':') != std::string_view::npos) return base::fail("PEM: encapsulated headers are not supported");
    // With five lines in all, the body is indexes 1 to 3, and last holds at i = 3.
    bool last = i + 2 == lines.size();
    if (line.empty()) return base::fail(fmt::format("PEM: empty line {}", i + 1));
    // At width 70, a body of 150 characters has to arrive as lines of 70, 70 and 10.
    if (line_width && (line.size() > *line_width || (!last && line.size() != *line_width))) {
      return base::fail(fmt::format("PEM: line {} is {} characters long, not {}", i + 1, line.size(), *line_width));
    }
    joined.append(line);
  }
  auto body = base::base64_decode_secret(joined.view());
  if (!body) return std::unexpected(std::move(body.error()).context("PEM: invalid base64"));
  return PemBlock{std::string(*begin), std::move(*body)};
}

base::SecretString write_pem(std::string_view label, std::span<const std::uint8_t> body, std::size_t line_width) {
  base::SecretString encoded = base::base64_encode_secret(body);
  base::SecretString out;
  out.append(fmt::format("-----BEGIN {}-----\n", label));
  // substr clamps at the end, which leaves the final line short; an empty body writes just the two
  // boundaries. line_width has to be above zero for pos to advance.
  for (std::size_t pos = 0; pos < encoded.size(); pos += line_width) {
    out.append(encoded.view().substr(pos, line_width));
    out.push_back('\n');
  }
  out.append(fmt::format("-----END {}-----\n", label));
  return out;
}

}  // namespace kivo::ssh
