// The API request record and its builders.
//
// A request is a plain value: it is made by `new_request`, changed by builder
// operations that take it and give it back, and copied before each attempt.
// Its path is a list of segments below the server's base path; each segment
// is percent-encoded on its own when the request is bound to a server, so an
// identifier inserted as one segment stays one segment whatever it holds.
#pragma once

#include <fmt/format.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/result.h"
#include "tavik/common/policy.h"
#include "tavik/url.h"

namespace tavik {

// One byte on the record: 0 GET, 1 POST, 2 PUT, 3 DELETE, 4 PATCH. Any other
// value is sent as GET.
enum class Method : std::uint8_t { Get = 0, Post = 1, Put = 2, Delete = 3, Patch = 4 };
std::string_view method_name(Method method);

// The kind of traffic, one byte; it sets the urgency of the "priority" header.
using ServiceType = std::uint8_t;
inline constexpr ServiceType kServiceTypeNone = 1;
// Creating an unauthenticated session and refreshing tokens.
inline constexpr ServiceType kServiceTypeAuth = 2;

inline constexpr Duration kDefaultTimeConstraint = std::chrono::seconds(30);

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct QueryPair {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const QueryPair&) const = default;
};

// Per-request markers, at most one value per marker type.
class Extensions {
 public:
  // Inserts `value`, giving back the marker of that type that was there.
  template <class T>
  std::optional<T> insert(T value) {
    std::optional<T> previous;
    auto it = values_.find(typeid(T));
    if (it != values_.end()) previous = std::any_cast<T>(it->second);
    values_[typeid(T)] = std::move(value);
    return previous;
  }
  template <class T>
  const T* get() const {
    auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  bool contains() const {
    return get<T>() != nullptr;
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

// A busy HTTP/1.1 connection fails the request with `Busy` at once instead of
// making it wait.
struct FailIfBusy {};

// A request body: immutable once made and shared by every copy of its
// request (those kept for a retry after a 401 or a transport failure, the
// one the connection writes), so no copy of a request duplicates its bytes.
class RequestBody {
 public:
  RequestBody() = default;
  // Takes the buffer; implicit, as a body is made from one.
  RequestBody(base::Bytes bytes)  // NOLINT(google-explicit-constructor)
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const base::Bytes>(std::move(bytes))) {}

  const std::uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT(google-explicit-constructor)

 private:
  std::shared_ptr<const base::Bytes> bytes_;
};

struct HttpReq {
  std::vector<std::string> segments;
  std::vector<QueryPair> query;
  std::vector<Header> headers;
  RequestBody body;
  std::optional<Url> url;
  Duration time_constraint = kDefaultTimeConstraint;
  bool time_constraint_default = true;
  std::optional<RetryPolicy> retry_policy;
  Extensions extensions;
  // 1 marks the request as safe to repeat after a retryable transport failure.
  std::uint8_t idempotent = 0;
  bool no_unauth_session = false;
  Method method = Method::Get;
  ServiceType service_type = kServiceTypeNone;

  // Sets a budget of the caller's own (and clears the default mark).
  void set_time_constraint(Duration d) {
    time_constraint = d;
    time_constraint_default = false;
  }
};

// A request path written in the program's source. Only a string literal
// makes one (the constructor runs at compile time), so no text that arrives
// at run time is ever split into path segments: identifiers go into "{}"
// placeholders, each as exactly one segment.
class LiteralPath {
 public:
  template <std::size_t N>
  consteval LiteralPath(const char (&text)[N]) : text_(text, N - 1) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Drops every leading "/" and splits the rest at each "/"; empty segments
// stay (an empty rest is one empty segment).
HttpReq new_request(Method method, LiteralPath path);

// A request whose path is `path_template` with each segment that is exactly
// "{}" replaced, in order, by one identifier, kept as one segment. Refuses an
// identifier that is empty, "." or ".." with "Invalid identifier: {}".
base::Result<HttpReq> new_request(Method method, LiteralPath path_template,
                                  std::initializer_list<std::string_view> ids);

// The same splitting for a path that the program's configuration gives (a
// DNS-over-HTTPS server's path) or a test server's script; never for a path
// with an identifier in it.
HttpReq new_request_from_configured_path(Method method, std::string_view path);
// "Invalid identifier: {}" for "", "." and ".."; success otherwise.
base::Result<void> check_identifier(std::string_view id);

// Appends one query pair (a key may repeat).
HttpReq add_request_params(HttpReq req, std::string_view key, std::string_view value);
template <class T>
requires(!std::is_convertible_v<const T&, std::string_view>) HttpReq
    add_request_params(HttpReq req, std::string_view key, const T& value) {
  return add_request_params(std::move(req), key, std::string_view(fmt::format("{}", value)));
}

// Header kinds: each gives the pairs it appends.
namespace header {
struct ContentType {
  std::string value;
};
struct Accept {
  std::string value;
};
struct SessionUid {
  std::string uid;
};
struct BearerToken {
  std::string token;
};
struct OriginSdk {
  std::string name, version;
};
struct AppVersion {
  std::string text;
};
struct SdkVersions {
  std::string text;
};
struct UserAgent {
  std::string text;
};
struct ExtraHeaders {
  std::vector<Header> pairs;
};
struct Priority {
  std::uint8_t urgency;
};
struct DohHost {
  std::string host;
};
struct Free {
  std::string name, value;
};
}  // namespace header

HttpReq add_request_header(HttpReq req, header::ContentType h);
HttpReq add_request_header(HttpReq req, header::Accept h);
HttpReq add_request_header(HttpReq req, header::SessionUid h);
HttpReq add_request_header(HttpReq req, header::BearerToken h);
HttpReq add_request_header(HttpReq req, header::OriginSdk h);
HttpReq add_request_header(HttpReq req, header::AppVersion h);
HttpReq add_request_header(HttpReq req, header::SdkVersions h);
HttpReq add_request_header(HttpReq req, header::UserAgent h);
HttpReq add_request_header(HttpReq req, header::ExtraHeaders h);
HttpReq add_request_header(HttpReq req, header::Priority h);
HttpReq add_request_header(HttpReq req, header::DohHost h);
HttpReq add_request_header(HttpReq req, header::Free h);

// Replaces the body with a copy of `bytes`.
HttpReq set_request_body(HttpReq req, std::span<const std::uint8_t> bytes);
// The body is `json` and one "content-type: application/json" line is appended.
HttpReq set_json_body(HttpReq req, std::string_view json);

// The payload record serialized to JSON as the body, then one
// "content-type: application/json" line.
template <base::json::JsonRecord T>
HttpReq set_json_body(HttpReq req, const T& payload) {
  return set_json_body(std::move(req), std::string_view(base::json::to_json(payload)));
}

// A copy whose parts change independently of the original's; the body's
// bytes, which never change, are shared.
inline HttpReq try_clone_request(const HttpReq& req) { return req; }

// Inserts the `FailIfBusy` marker; gives back whether one was there.
bool insert_fail_if_busy(Extensions& extensions);

// The "priority" urgency: 4 for service type 1, the type's number otherwise.
std::uint8_t priority_urgency(ServiceType service_type);

// Binds the request to a server: `url` becomes `base` with each segment
// appended as "/" and the percent-encoded segment (no separator after a
// bare "/" base path; "." and ".." segments are left out), and the query
// pairs form-encoded as "key=value" or "key", joined by "&".
void bind_request(HttpReq& req, const Url& base);

// RFC 9110 token characters, at least one.
bool is_valid_header_name(std::string_view name);
// Tab, space, visible ASCII and bytes above 0x7F; no CR, LF, NUL or other
// control character.
bool is_valid_header_value(std::string_view value);
// An `Error` of kind `Req` naming the header when its name or value is invalid.
base::Result<void> check_header(std::string_view name, std::string_view value);
// The same for every header of the request.
base::Result<void> check_request_headers(const HttpReq& req);

// The request as log events show it: method, path, query keys, header names
// with their values (those of authorization, cookie, set-cookie and
// x-qz-session-id replaced by "<redacted>") and the body length; never the
// body or query values.
std::string request_debug_form(const HttpReq& req);

// WARN "is using the default time constraint" while the default mark is set,
// and WARN "is not using any service type" while the service type is 1.
void log_request_defaults(const HttpReq& req);

}  // namespace tavik
