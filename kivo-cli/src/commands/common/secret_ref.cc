#include "commands/common/secret_ref.h"

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include <memory>

#include "base/encoding.h"
#include "base/text.h"

namespace kivo::cli {

namespace {

constexpr std::string_view kExpected = "Expected: kivo://SHARE_ID/ITEM_ID[/FIELD]";

base::Error invalid_format(std::string_view input) {
  return base::Error(fmt::format("Invalid reference format. {}, got: [{}]", kExpected, input));
}

// Spaces and everything from U+0080 up, byte by byte, as "%XX"; every other
// character stays, also those a URI does not allow.
std::string encode_for_parsing(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte >= 0x80) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether `text` is a URI by RFC 3986 (a reference with a scheme): the
// grammar check is uriparser's, the parts are then cut as the RFC's
// Appendix B does, which agrees with any text the grammar accepts.
bool is_absolute_uri(std::string_view text, std::string_view& host_out) {
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &error_pos) != URI_SUCCESS) return false;
  std::unique_ptr<UriUriA, void (*)(UriUriA*)> owned(&uri, uriFreeUriMembersA);
  if (uri.scheme.first == nullptr) return false;
  host_out = uri.hostText.first == nullptr
                 ? std::string_view()
                 : std::string_view(uri.hostText.first, static_cast<std::size_t>(uri.hostText.afterLast - uri.hostText.first));
  return true;
}

// A percent-decoded segment; the grammar check has made sure that every "%"
// starts a triplet.
std::string decode_segment(std::string_view segment) {
  auto decoded = base::percent_decode(segment);
  return decoded ? std::move(*decoded) : std::string(segment);
}

}  // namespace

base::Result<SecretReference> parse_reference_uri(std::string_view text) {
  const std::string_view input = base::trim_white_space(text);
  const std::string encoded = encode_for_parsing(input);
  const std::string_view uri = encoded;

  std::string_view host;
  if (!is_absolute_uri(uri, host)) return std::unexpected(invalid_format(input));

  const std::size_t colon = uri.find(':');
  if (uri.substr(0, colon) != "kivo") return std::unexpected(invalid_format(input));
  std::string_view rest = uri.substr(colon + 1);
  const std::size_t fragment_at = rest.find('#');
  if (fragment_at != std::string_view::npos) rest = rest.substr(0, fragment_at);
  std::optional<std::string_view> query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const bool has_authority = rest.starts_with("//");
  std::string_view path = rest;
  if (has_authority) {
    const std::size_t path_at = rest.find('/', 2);
    path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  }

  if (!path.empty() && path.back() == '/') {
    return base::fail(fmt::format("Invalid reference format: trailing slash not allowed. {}, got: [{}]", kExpected,
                                  input));
  }
  if (!has_authority || host.empty()) return std::unexpected(invalid_format(input));

  SecretReference reference;
  reference.share_id = decode_segment(host);
  if (auto invalid = base::utf8_error_text(reference.share_id)) {
    return std::unexpected(base::Error(*invalid).context(fmt::format("Failed to URL-decode share_id: {}", host)));
  }

  if (path.empty() || path.front() != '/') {
    return base::fail(fmt::format("Cannot extract segments. Invalid reference format. {}, got: [{}]", kExpected, input));
  }
  std::string_view segments = path.substr(1);
  const std::size_t item_end = segments.find('/');
  const std::string_view item = segments.substr(0, item_end);
  if (item.empty()) {
    return base::fail(
        fmt::format("Cannot extract item segment. Invalid reference format. {}, got: [{}]", kExpected, input));
  }
  reference.item_id = decode_segment(item);
  if (!base::is_valid_utf8(reference.item_id)) {
    return base::fail(fmt::format("item_id contains non-UTF-8 characters in: {}", input));
  }

  std::string field;
  bool has_field = false;
  std::string_view remaining = item_end == std::string_view::npos ? std::string_view() : segments.substr(item_end + 1);
  while (item_end != std::string_view::npos) {
    const std::size_t end = remaining.find('/');
    const std::string_view piece = remaining.substr(0, end);
    if (!piece.empty()) {
      std::string decoded = decode_segment(piece);
      if (!base::is_valid_utf8(decoded)) return base::fail("field segment contains non-UTF-8 characters");
      if (has_field) field.push_back('/');
      field += decoded;
      has_field = true;
    }
    if (end == std::string_view::npos) break;
    remaining.remove_prefix(end + 1);
  }
  if (has_field) reference.field = std::move(field);

  if (query) {
    std::string_view pairs = *query;
    while (true) {
      const std::size_t end = pairs.find('&');
      const std::string_view pair = pairs.substr(0, end);
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == "totp") {
        const std::string_view value = pair.substr(eq + 1);
        if (value == "code") {
          reference.totp = TotpOutput::Code;
        } else if (value == "uri") {
          reference.totp = TotpOutput::Uri;
        } else if (!value.empty()) {
          return base::fail(
              fmt::format("Unknown totp output format '{}'. Expected 'uri' or 'code', in: {}", value, input));
        }
        break;
      }
      if (end == std::string_view::npos) break;
      pairs.remove_prefix(end + 1);
    }
  }
  return reference;
}

base::Result<SecretReference> parse_secret_reference(std::string_view text) {
  auto reference = parse_reference_uri(text);
  if (!reference) return reference;
  if (!reference->field) {
    return base::fail(fmt::format(
        "Secret reference requires a field name. Expected: kivo://SHARE_ID/ITEM_ID/FIELD_NAME, got: {}", text));
  }
  return reference;
}

std::string reference_name(const SecretReference& reference) {
  std::string_view totp;
  if (reference.totp == TotpOutput::Code) totp = "code";
  if (reference.totp == TotpOutput::Uri) totp = "uri";
  return fmt::format("{}:{}:{}:{}", reference.share_id, reference.item_id, reference.field.value_or(""), totp);
}

}  // namespace kivo::cli
