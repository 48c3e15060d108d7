// TOTP values: bare secrets and otpauth URIs, and the codes made from them.
//
// A value is either a secret (base32 as a rule) or a URI of the form
// "otpauth://totp/ISSUER:ACCOUNT?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30".
// Parsing keeps the secret as written; code generation normalises it
// (spaces, "-", "_" and trailing "=" dropped, letters upper-cased), decodes it
// as unpadded base32, or takes its bytes when it is not base32, and computes
// the time-based code of RFC 6238 with HMAC-SHA-1, -256 or -512.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace ostrel::kivo_totp {

enum class TotpAlgorithm : std::uint8_t { SHA1, SHA256, SHA512 };

struct TotpDefinition {
  base::SecretString secret;
  std::optional<std::string> label;
  std::optional<std::string> issuer;
  std::optional<TotpAlgorithm> algorithm;
  std::optional<std::uint8_t> digits;
  std::optional<std::uint16_t> period;
};

struct TotpError {
  enum class Kind : std::uint8_t {
    NotTotpUri,
    InvalidAuthority,
    NoAuthority,
    InvalidAlgorithm,
    InvalidScheme,
    URLParseError,
    NoSecret,
    EmptySecret,
    NoQueries,
    SecretParseError,
    InvalidPeriod,
    InvalidDigits,
  };
  Kind kind;
  // The carried text of InvalidAuthority, InvalidAlgorithm, InvalidScheme and
  // URLParseError.
  std::string text;

  // The kind's name, followed for the four kinds that carry a text by that
  // text in parentheses as a quoted, escaped string: InvalidScheme("http").
  std::string to_string() const;
  bool operator==(const TotpError&) const = default;
};

// The error as a value of the error chain, tagged TotpError, whose message is
// the text form.
base::Error to_error(const TotpError& error);

template <class T>
using TotpResult = std::expected<T, TotpError>;

// Reads a value exactly as stored or typed; callers decide about trimming.
TotpResult<TotpDefinition> parse_totp_uri(std::string_view value);

// The code at `time` (Unix seconds), of the definition's digits (default 6),
// left-padded with "0"; SHA1 and 30-second steps by default.
TotpResult<base::SecretString> generate_token(const TotpDefinition& definition, std::uint64_t time);

// The key bytes of a secret: its normalised text decoded as unpadded base32,
// or the normalised text itself when that is not base32.
base::SecretBytes secret_key_bytes(std::string_view secret);

}  // namespace ostrel::kivo_totp
