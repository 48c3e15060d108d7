// The API client's errors.
//
// Every fallible operation of the client reports a `base::Error` whose tag is
// `ApiError`: one kind from a closed list, and optionally a source error that
// carries the detail. Its message is the kind's text, followed by ": " and the
// source's message when there is a source; the source is also the error's
// cause, so a report shows the whole chain. Callers branch on the kind
// (`api_error_kind`) and on the tags of the chain, never on texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "tavik/transport_error.h"

namespace tavik {

enum class ErrorKind : std::uint8_t {
  Auth = 0,
  Storage = 1,
  Tls = 2,
  Resolve = 3,
  Dial = 4,
  Connect = 5,
  Send = 6,
  Closed = 7,
  Req = 8,
  Res = 9,
  Other = 10,
};

// "failed to authenticate", "TLS error", ...
std::string_view error_kind_text(ErrorKind kind);
// "Auth", "Tls", ...
std::string_view error_kind_name(ErrorKind kind);

// The tag of a client error.
struct ApiError {
  ErrorKind kind;
  bool has_source;
};

base::Error api_error(ErrorKind kind);
base::Error api_error(ErrorKind kind, base::Error source);
// An error whose source is a plain text (shown quoted in the debug form).
base::Error api_error(ErrorKind kind, std::string_view source_text);

// The kind of `error` itself when it is a client error.
std::optional<ErrorKind> api_error_kind(const base::Error& error);

// Unit error values; each is wrapped as the source of a client error.
struct SessionAlreadyExists {};
struct DuplicatedSessionCredentials {};
struct InvalidSessionType {};
struct DuplicateUidError {};
struct NoServers {};
struct SdkVersionHeaderTooLarge {};

base::Error session_already_exists_error();          // kind Auth
base::Error duplicated_session_credentials_error();  // kind Auth
base::Error invalid_session_type_error();            // kind Auth
base::Error duplicate_uid_error();                   // kind Auth
base::Error no_servers_error();                      // the bare source: "no servers available"
base::Error sdk_version_header_too_large();          // the bare source
// A server's ALPN choice that the client does not speak.
struct AlpnErr {
  std::string protocol;
};
base::Error alpn_error(std::string protocol);
// A DNS answer whose response code is not NOERROR; `code_text` is the DNS
// library's text for the code.
struct ResponseErr {
  std::uint16_t code;
  std::string code_text;
};
base::Error dns_response_error(std::uint16_t code, std::string code_text);

// The session layer's failures, before `into_api_error` turns them into a
// client error.
struct AuthError {
  enum class Kind { Refresh, Session } kind;
  std::optional<base::Error> cause;  // Refresh: what made the refresh fail
};
// "refresh failed" or "non-existent session".
std::string auth_error_text(const AuthError& error);
base::Error auth_error(AuthError error);

struct AuthLayerError {
  struct StoreState {
    base::Error error;
  };
  std::variant<AuthError, StoreState, TransportError> value;
};
// "auth layer: " followed by the variant's own text.
std::string auth_layer_error_text(const AuthLayerError& error);
base::Error into_api_error(AuthLayerError error);

// The debug form of an error of this library: "Error { kind: Tls, src: None }",
// "SessionAlreadyExists", "TcpSend(Timeout)"; a foreign error shows its
// message in quotes.
std::string debug_form(const base::Error& error);

// Quotes `text` as a debug form does: double quotes, with backslash escapes
// for quotes, backslashes and control characters.
std::string debug_quote(std::string_view text);

}  // namespace tavik
