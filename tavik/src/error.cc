#include "tavik/error.h"

#include <fmt/format.h>

#include <array>

#include "base/escape.h"
#include "base/json.h"

namespace tavik {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<KindInfo, 11> kKinds = {{
    {"Auth", "failed to authenticate"},
    {"Storage", "failed to use the store for session data"},
    {"Tls", "TLS error"},
    {"Resolve", "failed to resolve host"},
    {"Dial", "failed to dial host"},
    {"Connect", "failed to connect to host"},
    {"Send", "failed to send request"},
    {"Closed", "connection closed"},
    {"Req", "error in request"},
    {"Res", "error in response"},
    {"Other", "other error"},
}};

// A plain text used as a source: its debug form is the quoted text.
struct TextSource {};

}  // namespace

std::string_view error_kind_text(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].text; }
std::string_view error_kind_name(ErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

base::Error api_error(ErrorKind kind) {
  return base::Error::of(ApiError{kind, false}, std::string(error_kind_text(kind)));
}

base::Error api_error(ErrorKind kind, base::Error source) {
  std::string message = fmt::format("{}: {}", error_kind_text(kind), source.message());
  return std::move(source).context_of(ApiError{kind, true}, std::move(message));
}

base::Error api_error(ErrorKind kind, std::string_view source_text) {
  return api_error(kind, base::Error::of(TextSource{}, std::string(source_text)));
}

std::optional<ErrorKind> api_error_kind(const base::Error& error) {
  if (const ApiError* e = error.payload<ApiError>()) return e->kind;
  return std::nullopt;
}

base::Error session_already_exists_error() {
  return api_error(ErrorKind::Auth, base::Error::of(SessionAlreadyExists{}, "the session already exists"));
}

base::Error duplicated_session_credentials_error() {
  return api_error(ErrorKind::Auth,
                   base::Error::of(DuplicatedSessionCredentials{},
                                   "the UID of the session credentials already exists. Only unique UIDs are allowed "
                                   "to ensure session uniqueness."));
}

base::Error invalid_session_type_error() {
  return api_error(ErrorKind::Auth, base::Error::of(InvalidSessionType{},
                                                    "the provided session type is not supported for this operation."));
}

base::Error duplicate_uid_error() {
  return api_error(ErrorKind::Auth, base::Error::of(DuplicateUidError{}, "DuplicateUidError"));
}

base::Error no_servers_error() { return base::Error::of(NoServers{}, "no servers available"); }

base::Error sdk_version_header_too_large() {
  return base::Error::of(SdkVersionHeaderTooLarge{}, "x-qz-sdk-versions exceeds 512 bytes");
}

base::Error alpn_error(std::string protocol) {
  std::string message = fmt::format("unsupported ALPN returned by server: Alpn({})", base::debug_quote_bytes(protocol));
  return base::Error::of(AlpnErr{std::move(protocol)}, std::move(message));
}

base::Error dns_response_error(std::uint16_t code, std::string code_text) {
  std::string message = fmt::format("non-zero DNS response code: {}", code_text);
  return base::Error::of(ResponseErr{code, std::move(code_text)}, std::move(message));
}

std::string auth_error_text(const AuthError& error) {
  return error.kind == AuthError::Kind::Refresh ? "refresh failed" : "non-existent session";
}

base::Error auth_error(AuthError error) {
  std::string text = auth_error_text(error);
  if (error.cause) {
    base::Error cause = *error.cause;
    return std::move(cause).context_of(std::move(error), std::move(text));
  }
  return base::Error::of(std::move(error), std::move(text));
}

std::string auth_layer_error_text(const AuthLayerError& error) {
  struct Visitor {
    std::string operator()(const AuthError& e) const { return auth_error_text(e); }
    std::string operator()(const AuthLayerError::StoreState& e) const { return e.error.message(); }
    std::string operator()(const TransportError& e) const { return e.text(); }
  };
  return "auth layer: " + std::visit(Visitor{}, error.value);
}

namespace {

// The whole auth-layer failure as one error value: tagged, with the inner
// failure as its cause.
base::Error auth_layer_as_error(AuthLayerError error) {
  std::string text = auth_layer_error_text(error);
  base::Error inner = std::visit(
      [](auto& v) -> base::Error {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, AuthError>) {
          return auth_error(v);
        } else if constexpr (std::is_same_v<V, AuthLayerError::StoreState>) {
          return v.error;
        } else {
          return v.to_error();
        }
      },
      error.value);
  return std::move(inner).context_of(std::move(error), std::move(text));
}

}  // namespace

base::Error into_api_error(AuthLayerError error) {
  if (auto* auth = std::get_if<AuthError>(&error.value)) {
    return api_error(ErrorKind::Auth, auth_error(std::move(*auth)));
  }
  if (auto* transport = std::get_if<TransportError>(&error.value);
      transport != nullptr && transport->variant() == TransportError::Variant::Irrecoverable) {
    const base::Error& inner = *transport->error();
    if (api_error_kind(inner) == ErrorKind::Connect) return inner;
    // A client error whose source (or the source's own source) is NoServers
    // passes through unchanged.
    if (const base::Error* source = inner.cause()) {
      const base::Error* deepest = source->cause() != nullptr ? source->cause() : source;
      if (deepest->payload<NoServers>() != nullptr) return inner;
    }
  }
  return api_error(ErrorKind::Auth, auth_layer_as_error(std::move(error)));
}

// The program's one quoting helper, under the name the transport's debug
// forms use.
std::string debug_quote(std::string_view text) { return base::json::debug_quote(text); }

std::string debug_form(const base::Error& error) {
  if (const ApiError* e = error.payload<ApiError>()) {
    std::string src = "None";
    if (e->has_source && error.cause() != nullptr) src = "Some(" + debug_form(*error.cause()) + ")";
    return fmt::format("Error {{ kind: {}, src: {} }}", error_kind_name(e->kind), src);
  }
  if (const TransportError* t = error.payload<TransportError>()) return t->debug();
  if (error.payload<SessionAlreadyExists>()) return "SessionAlreadyExists";
  if (error.payload<DuplicatedSessionCredentials>()) return "DuplicatedSessionCredentials";
  if (error.payload<InvalidSessionType>()) return "InvalidSessionType";
  if (error.payload<DuplicateUidError>()) return "DuplicateUidError";
  if (error.payload<NoServers>()) return "NoServers";
  if (error.payload<SdkVersionHeaderTooLarge>()) return "SdkVersionHeaderTooLarge";
  if (const AlpnErr* a = error.payload<AlpnErr>()) {
    return fmt::format("AlpnErr(Alpn({}))", base::debug_quote_bytes(a->protocol));
  }
  if (const ResponseErr* r = error.payload<ResponseErr>()) return fmt::format("ResponseErr({})", r->code_text);
  if (const AuthError* a = error.payload<AuthError>()) {
    if (a->kind == AuthError::Kind::Session) return "Session";
    return fmt::format("Refresh({})", error.cause() != nullptr ? debug_form(*error.cause()) : "None");
  }
  if (const AuthLayerError* l = error.payload<AuthLayerError>()) {
    const base::Error* inner = error.cause();
    std::string inner_debug = inner != nullptr ? debug_form(*inner) : "";
    if (std::holds_alternative<AuthError>(l->value)) return "Auth(" + inner_debug + ")";
    if (std::holds_alternative<AuthLayerError::StoreState>(l->value)) return "StoreState(" + inner_debug + ")";
    return "Inner(" + inner_debug + ")";
  }
  return debug_quote(error.message());
}

}  // namespace tavik
