#include "tavik/url.h"

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/text.h"

namespace tavik {

namespace {

std::string_view range_text(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return {};
  return {r.first, static_cast<std::size_t>(r.afterLast - r.first)};
}

bool range_present(const UriTextRangeA& r) { return r.first != nullptr; }

struct UriFree {
  void operator()(UriUriA* u) const {
    uriFreeUriMembersA(u);
    delete u;
  }
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string Url::target() const {
  std::string out = path;
  if (query) {
    out += '?';
    out += *query;
  }
  return out;
}

std::string Url::authority() const {
  if (!port) return host;
  return fmt::format("{}:{}", host, *port);
}

std::string Url::text() const {
  std::string out = scheme + "://" + authority();
  out += target();
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

base::Result<Url> parse_url(std::string_view text) {
  std::unique_ptr<UriUriA, UriFree> uri(new UriUriA{});
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(uri.get(), text.data(), text.data() + text.size(), &error_pos) != URI_SUCCESS) {
    // uriparser leaves nothing to free after a failed parse.
    delete uri.release();
    // The text is not repeated: a proxy URL may carry a password.
    return base::fail("invalid URL");
  }
  if (!range_present(uri->scheme)) return base::fail("relative URL without a base");
  uriNormalizeSyntaxExA(uri.get(), URI_NORMALIZE_SCHEME | URI_NORMALIZE_HOST | URI_NORMALIZE_PATH);

  Url url;
  url.scheme = base::to_ascii_lower(range_text(uri->scheme));
  std::string_view host = range_text(uri->hostText);
  if (uri->hostData.ip6 != nullptr || range_present(uri->hostData.ipFuture)) {
    url.host.append("[").append(base::to_ascii_lower(host)).append("]");
  } else {
    url.host = base::to_ascii_lower(host);
  }
  bool special = default_port(url.scheme).has_value();
  if (special && url.host.empty()) return base::fail("empty host");
  // User information is dropped: nothing here sends or shows it.

  std::string_view port_text = range_text(uri->portText);
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
      return base::fail("invalid port number");
    }
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }

  std::string path;
  for (UriPathSegmentA* seg = uri->pathHead; seg != nullptr; seg = seg->next) {
    path += '/';
    path += range_text(seg->text);
  }
  url.path = path.empty() ? "/" : path;
  if (range_present(uri->query)) url.query = std::string(range_text(uri->query));
  if (range_present(uri->fragment)) url.fragment = std::string(range_text(uri->fragment));
  return url;
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr std::string_view kEncode = " \"#<>?`{}/%\\";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (c < 0x20 || c > 0x7e || kEncode.find(static_cast<char>(c)) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                c == '.' || c == '_';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace tavik
