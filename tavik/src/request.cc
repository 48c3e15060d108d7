#include "tavik/client/request.h"

#include <algorithm>

#include "base/log.h"
#include "redacted_headers.h"
#include "tavik/error.h"
#include "try.h"

namespace tavik {

namespace {

constexpr std::string_view kTarget = "tavik::client::request";

HttpReq append(HttpReq req, std::string name, std::string value) {
  req.headers.push_back({std::move(name), std::move(value)});
  return req;
}

}  // namespace

std::string_view method_name(Method method) {
  switch (static_cast<std::uint8_t>(method)) {
    case 1:
      return "POST";
    case 2:
      return "PUT";
    case 3:
      return "DELETE";
    case 4:
      return "PATCH";
    default:
      return "GET";
  }
}

HttpReq new_request_from_configured_path(Method method, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  HttpReq req;
  req.method = method;
  for (;;) {
    std::size_t slash = path.find('/');
    req.segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return req;
}

base::Result<void> check_identifier(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return base::fail(fmt::format("Invalid identifier: {}", id));
  return {};
}

HttpReq new_request(Method method, LiteralPath path) { return new_request_from_configured_path(method, path.text()); }

base::Result<HttpReq> new_request(Method method, LiteralPath path_template,
                                  std::initializer_list<std::string_view> ids) {
  HttpReq req = new_request(method, path_template);
  auto next = ids.begin();
  for (std::string& segment : req.segments) {
    if (segment != "{}") continue;
    if (next == ids.end()) return base::fail(fmt::format("missing identifier for {}", path_template.text()));
    TAVIK_CHECK(check_identifier(*next));
    segment = std::string(*next++);
  }
  if (next != ids.end()) return base::fail(fmt::format("too many identifiers for {}", path_template.text()));
  return req;
}

HttpReq add_request_params(HttpReq req, std::string_view key, std::string_view value) {
  req.query.push_back({std::string(key), std::string(value)});
  return req;
}

HttpReq add_request_header(HttpReq req, header::ContentType h) {
  return append(std::move(req), "content-type", std::move(h.value));
}
HttpReq add_request_header(HttpReq req, header::Accept h) {
  return append(std::move(req), "accept", std::move(h.value));
}
HttpReq add_request_header(HttpReq req, header::SessionUid h) {
  return append(std::move(req), "x-qz-uid", std::move(h.uid));
}
HttpReq add_request_header(HttpReq req, header::BearerToken h) {
  return append(std::move(req), "authorization", "Bearer " + h.token);
}
HttpReq add_request_header(HttpReq req, header::OriginSdk h) {
  return append(std::move(req), "x-qz-origin-sdk", fmt::format("{}@{}", h.name, h.version));
}
HttpReq add_request_header(HttpReq req, header::AppVersion h) {
  return append(std::move(req), "x-qz-appversion", std::move(h.text));
}
HttpReq add_request_header(HttpReq req, header::SdkVersions h) {
  return append(std::move(req), "x-qz-sdk-versions", std::move(h.text));
}
HttpReq add_request_header(HttpReq req, header::UserAgent h) {
  return append(std::move(req), "user-agent", std::move(h.text));
}
HttpReq add_request_header(HttpReq req, header::ExtraHeaders h) {
  for (Header& pair : h.pairs) req.headers.push_back(std::move(pair));
  return req;
}
HttpReq add_request_header(HttpReq req, header::Priority h) {
  return append(std::move(req), "priority", fmt::format("u={}", h.urgency));
}
HttpReq add_request_header(HttpReq req, header::DohHost h) {
  return append(std::move(req), "x-qz-doh-host", std::move(h.host));
}
HttpReq add_request_header(HttpReq req, header::Free h) {
  return append(std::move(req), std::move(h.name), std::move(h.value));
}

HttpReq set_request_body(HttpReq req, std::span<const std::uint8_t> bytes) {
  req.body = base::Bytes(bytes.begin(), bytes.end());
  return req;
}

HttpReq set_json_body(HttpReq req, std::string_view json) {
  req = set_request_body(std::move(req), base::as_bytes(json));
  return add_request_header(std::move(req), header::ContentType{"application/json"});
}

bool insert_fail_if_busy(Extensions& extensions) { return extensions.insert(FailIfBusy{}).has_value(); }

std::uint8_t priority_urgency(ServiceType service_type) { return service_type == kServiceTypeNone ? 4 : service_type; }

void bind_request(HttpReq& req, const Url& base) {
  Url url = base;
  for (const std::string& segment : req.segments) {
    // Dot segments would be taken as moves through the path by the peer.
    if (segment == "." || segment == "..") continue;
    if (url.path != "/") url.path += '/';
    url.path += encode_path_segment(segment);
  }
  if (!req.query.empty()) {
    std::string query = url.query.value_or("");
    for (const QueryPair& pair : req.query) {
      if (!query.empty()) query += '&';
      query += form_encode(pair.key);
      if (pair.value) {
        query += '=';
        query += form_encode(*pair.value);
      }
    }
    url.query = std::move(query);
  }
  req.url = std::move(url);
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

base::Result<void> check_header(std::string_view name, std::string_view value) {
  if (!is_valid_header_name(name)) {
    return base::fail(api_error(ErrorKind::Req, fmt::format("invalid header name {}", debug_quote(name))));
  }
  if (!is_valid_header_value(value)) {
    return base::fail(api_error(ErrorKind::Req, fmt::format("invalid value for header {}", debug_quote(name))));
  }
  return {};
}

base::Result<void> check_request_headers(const HttpReq& req) {
  for (const Header& h : req.headers) TAVIK_CHECK(check_header(h.name, h.value));
  return {};
}

std::string request_debug_form(const HttpReq& req) {
  std::string path;
  if (req.url) {
    path = req.url->path;
  } else {
    for (const std::string& s : req.segments) path.append("/").append(encode_path_segment(s));
  }
  std::string query;
  for (const QueryPair& q : req.query) {
    if (!query.empty()) query += ", ";
    query += debug_quote(q.key);
  }
  std::string headers;
  for (const Header& h : req.headers) {
    bool secret = detail::is_redacted_header(h.name);
    if (!headers.empty()) headers += ", ";
    headers += fmt::format("({}, {})", debug_quote(h.name), secret ? "\"<redacted>\"" : debug_quote(h.value));
  }
  return fmt::format("HttpReq {{ method: {}, path: {}, query: [{}], headers: [{}], body: {} bytes }}",
                     method_name(req.method), debug_quote(path), query, headers, req.body.size());
}

void log_request_defaults(const HttpReq& req) {
  if (req.time_constraint_default) {
    LOG_WARN(kTarget, "is using the default time constraint self={}", request_debug_form(req));
  }
  if (req.service_type == kServiceTypeNone) {
    LOG_WARN(kTarget, "is not using any service type self={}", request_debug_form(req));
  }
}

}  // namespace tavik
