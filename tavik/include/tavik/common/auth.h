// The authentication state of one session, as stored and as the service
// hands it out.
//
// `Auth` is what the session store keeps per session and writes into the
// session file's "auth" member; `Tokens` are the secrets inside it;
// `SessionCredentials` is the service's record of a session (the answers of
// the token refresh and of the creation of an unauthenticated session).
//
// Stored JSON form (compact, keys in declaration order):
//   "None"
//   {"External":{"user_id":"U","uid":"S"}}
//   {"Internal":{"user_id":"U","uid":"S","tok":TOKENS}}
//   {"Anonymous":{"uid":"S","tok":TOKENS}}
// where TOKENS is {"Refresh":{"ref_tok":"R"}} or
// {"Access":{"acc_tok":"A","ref_tok":"R","scopes":["a","b"]}}, the scopes in
// ascending byte order. A variant's record may also be read from the array of
// its values; a variant with fields cannot be given as its bare name.
//
// Tokens are secrets: they live in zeroing memory and never appear in debug
// text ("Tokens::Access", "Tokens::Refresh").
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"

namespace tavik {

using Scopes = std::set<std::string>;

// A secret text that copies like a value (each copy is its own zeroing buffer).
class TokenText {
 public:
  TokenText() = default;
  explicit TokenText(std::string_view text) : s_(text) {}
  explicit TokenText(base::SecretString s) : s_(std::move(s)) {}
  TokenText(const TokenText& o) : s_(o.s_.clone()) {}
  TokenText& operator=(const TokenText& o) {
    if (this != &o) s_ = o.s_.clone();
    return *this;
  }
  TokenText(TokenText&&) noexcept = default;
  TokenText& operator=(TokenText&&) noexcept = default;

  std::string_view view() const { return s_.view(); }
  const base::SecretString& secret() const { return s_; }
  bool operator==(const TokenText& o) const { return s_ == o.s_; }

 private:
  base::SecretString s_;
};

struct Tokens {
  struct Refresh {
    TokenText ref_tok;
    bool operator==(const Refresh&) const = default;
    static auto json_record();
  };
  struct Access {
    TokenText acc_tok;
    TokenText ref_tok;
    Scopes scopes;
    bool operator==(const Access&) const = default;
    static auto json_record();
  };
  std::variant<Refresh, Access> value;

  static Tokens refresh(std::string_view ref_tok) { return {Refresh{TokenText(ref_tok)}}; }
  static Tokens access(std::string_view acc_tok, std::string_view ref_tok, Scopes scopes = {}) {
    return {Access{TokenText(acc_tok), TokenText(ref_tok), std::move(scopes)}};
  }

  // The refresh token, whichever form the tokens have.
  const TokenText& ref_tok() const;
  // The access token of the `Access` form.
  const TokenText* acc_tok() const;
  bool is_access() const { return std::holds_alternative<Access>(value); }

  bool operator==(const Tokens&) const = default;
  // "Tokens::Access" or "Tokens::Refresh", nothing more.
  std::string debug() const;
};

struct Auth {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct External {
    std::string user_id;
    std::string uid;
    bool operator==(const External&) const = default;
    static auto json_record();
  };
  struct Internal {
    std::string user_id;
    std::string uid;
    Tokens tok;
    bool operator==(const Internal&) const = default;
    static auto json_record();
  };
  struct Anonymous {
    std::string uid;
    Tokens tok;
    bool operator==(const Anonymous&) const = default;
    static auto json_record();
  };
  std::variant<None, External, Internal, Anonymous> value;

  static Auth none() { return {None{}}; }
  static Auth external(std::string user_id, std::string uid) { return {External{std::move(user_id), std::move(uid)}}; }
  static Auth internal(std::string user_id, std::string uid, Tokens tok) {
    return {Internal{std::move(user_id), std::move(uid), std::move(tok)}};
  }
  static Auth anonymous(std::string uid, Tokens tok) { return {Anonymous{std::move(uid), std::move(tok)}}; }

  bool is_none() const { return std::holds_alternative<None>(value); }
  // `Internal` or `External`: a user's session, whatever its tokens.
  bool is_authenticated() const {
    return std::holds_alternative<Internal>(value) || std::holds_alternative<External>(value);
  }
  // The session UID of every variant but `None`.
  const std::string* uid() const;
  // The tokens of `Internal` and `Anonymous`.
  const Tokens* tokens() const;

  bool operator==(const Auth&) const = default;
  // "Auth::None", "Internal { user_id: \"u\", uid: \"s\", tok: Tokens::Access }", ...
  std::string debug() const;
};

// The service's session record. Read only.
struct SessionCredentials {
  std::string uid;
  std::optional<std::string> user_id;
  TokenText access_token;
  TokenText refresh_token;
  Scopes scopes;

  bool operator==(const SessionCredentials&) const = default;
  // The tokens as `Tokens::Access`.
  Tokens tokens() const;
  // SessionCredentials { uid: "s", user_id: Some("u"), scopes: {..} }; no token.
  std::string debug() const;
  static auto json_record();
};

// Credentials of an `Internal` or `Anonymous` session holding access tokens;
// none for every other `Auth`.
std::optional<SessionCredentials> session_credentials_from_auth(Auth auth);

// Whether two `Auth` values differ (variant, identifiers, token form, token
// texts and scopes, byte for byte).
bool auths_differ(const Auth& a, const Auth& b);

// Reads a `SessionCredentials` answer in the object or the array form.
base::Result<SessionCredentials> parse_session_credentials(std::string_view json);
// Reads the refresh answer: only the object form is accepted.
base::Result<SessionCredentials> parse_refresh_credentials(std::string_view json);

}  // namespace tavik

namespace base::json {

template <>
struct Codec<tavik::TokenText> {
  static Result<tavik::TokenText> read(Reader& r);
  static void write(Writer& w, const tavik::TokenText& v) { w.string(v.view()); }
};

// A JSON array of strings; repeated entries collapse, written in order.
template <>
struct Codec<tavik::Scopes> {
  static Result<tavik::Scopes> read(Reader& r);
  static void write(Writer& w, const tavik::Scopes& v);
};

template <>
struct Codec<tavik::Tokens> {
  static Result<tavik::Tokens> read(Reader& r);
  static void write(Writer& w, const tavik::Tokens& v);
};

template <>
struct Codec<tavik::Auth> {
  static Result<tavik::Auth> read(Reader& r);
  static void write(Writer& w, const tavik::Auth& v);
};

// Where an `Auth` is optional (the session file's "auth" member): null is none.
template <>
struct Codec<std::optional<tavik::Auth>> {
  static Result<std::optional<tavik::Auth>> read(Reader& r);
  static void write(Writer& w, const std::optional<tavik::Auth>& v);
};

}  // namespace base::json

namespace tavik {

inline auto Tokens::Refresh::json_record() {
  using namespace base::json;
  return record<Refresh>("variant Tokens::Refresh", field("ref_tok", &Refresh::ref_tok));
}
inline auto Tokens::Access::json_record() {
  using namespace base::json;
  return record<Access>("variant Tokens::Access", field("acc_tok", &Access::acc_tok),
                        field("ref_tok", &Access::ref_tok), field("scopes", &Access::scopes));
}
inline auto Auth::External::json_record() {
  using namespace base::json;
  return record<External>("variant Auth::External", field("user_id", &External::user_id),
                          field("uid", &External::uid));
}
inline auto Auth::Internal::json_record() {
  using namespace base::json;
  return record<Internal>("variant Auth::Internal", field("user_id", &Internal::user_id),
                          field("uid", &Internal::uid), field("tok", &Internal::tok));
}
inline auto Auth::Anonymous::json_record() {
  using namespace base::json;
  return record<Anonymous>("variant Auth::Anonymous", field("uid", &Anonymous::uid), field("tok", &Anonymous::tok));
}
inline auto SessionCredentials::json_record() {
  using namespace base::json;
  return record<SessionCredentials>(
      "SessionCredentials", field("UID", &SessionCredentials::uid), field("UserID", &SessionCredentials::user_id),
      field("AccessToken", &SessionCredentials::access_token),
      field("RefreshToken", &SessionCredentials::refresh_token), field("Scopes", &SessionCredentials::scopes));
}

}  // namespace tavik
