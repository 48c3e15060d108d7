#include "ostrel/kivo_totp/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "ostrel/kivo_common/text.h"
#include "url.h"

namespace ostrel::kivo_totp {
namespace {

using base::remove_white_space;
using base::trim_white_space;
using kivo_common::to_upper_full;
using Kind = TotpError::Kind;

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::NotTotpUri:
      return "NotTotpUri";
    case Kind::InvalidAuthority:
      return "InvalidAuthority";
    case Kind::NoAuthority:
      return "NoAuthority";
    case Kind::InvalidAlgorithm:
      return "InvalidAlgorithm";
    case Kind::InvalidScheme:
      return "InvalidScheme";
    case Kind::URLParseError:
      return "URLParseError";
    case Kind::NoSecret:
      return "NoSecret";
    case Kind::EmptySecret:
      return "EmptySecret";
    case Kind::NoQueries:
      return "NoQueries";
    case Kind::SecretParseError:
      return "SecretParseError";
    case Kind::InvalidPeriod:
      return "InvalidPeriod";
    case Kind::InvalidDigits:
      return "InvalidDigits";
  }
  return "";
}

bool carries_text(Kind kind) {
  return kind == Kind::InvalidAuthority || kind == Kind::InvalidAlgorithm || kind == Kind::InvalidScheme ||
         kind == Kind::URLParseError;
}

std::unexpected<TotpError> error(Kind kind, std::string text = {}) {
  return std::unexpected(TotpError{kind, std::move(text)});
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "%" and two hex digits become that byte; any other "%" stays, and so does
// "+" unless `plus_is_space`. Nothing when the result is not UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The five parameters of the query; a missing key, or one without "=",
// leaves its text unset.
struct TotpQuery {
  std::optional<std::string> secret, issuer, algorithm, digits, period;
};

// Form-encoded pairs. A value of one of the five keys that does not decode to
// UTF-8 makes the whole query unreadable (every parameter unset).
TotpQuery read_query(std::string_view query) {
  TotpQuery q;
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const auto key = percent_decode_utf8(pair.substr(0, eq), true);
    std::optional<std::string>* slot = nullptr;
    if (key == "secret") {
      slot = &q.secret;
    } else if (key == "issuer") {
      slot = &q.issuer;
    } else if (key == "algorithm") {
      slot = &q.algorithm;
    } else if (key == "digits") {
      slot = &q.digits;
    } else if (key == "period") {
      slot = &q.period;
    }
    if (slot == nullptr) continue;
    if (eq == std::string_view::npos) {
      slot->reset();
      continue;
    }
    auto value = percent_decode_utf8(pair.substr(eq + 1), true);
    if (!value) return {};
    *slot = std::move(*value);
  }
  return q;
}

// An unsigned decimal with at most one leading "+", no larger than `max`.
std::optional<std::uint32_t> parse_unsigned(std::string_view s, std::uint32_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

std::string decoded_or_raw(std::string_view raw, bool trim) {
  if (auto d = percent_decode_utf8(raw, false)) return std::string(trim ? trim_white_space(*d) : *d);
  return std::string(raw);
}

std::optional<std::string> read_label(std::string_view seg, const std::optional<std::string>& query_issuer) {
  std::string prefix, account;
  if (const std::size_t colon = seg.find(':'); colon != std::string_view::npos) {
    prefix = decoded_or_raw(seg.substr(0, colon), true);
    account = decoded_or_raw(seg.substr(colon + 1), true);
  } else {
    const auto d = percent_decode_utf8(seg, false);
    if (!d) return std::string(trim_white_space(seg));
    const std::size_t dcolon = d->find(':');
    if (dcolon == std::string::npos) return std::string(trim_white_space(*d));
    prefix = trim_white_space(std::string_view(*d).substr(0, dcolon));
    account = trim_white_space(std::string_view(*d).substr(dcolon + 1));
  }
  if (!query_issuer || *query_issuer == prefix) return account;
  if (auto d = percent_decode_utf8(seg, false)) return std::string(trim_white_space(*d));
  return std::string(trim_white_space(seg));
}

std::optional<std::string> issuer_from_label(std::string_view raw_seg) {
  const std::string_view seg = trim_white_space(raw_seg);
  if (seg.empty()) return std::nullopt;
  std::string prefix;
  if (const std::size_t colon = seg.find(':'); colon != std::string_view::npos) {
    prefix = decoded_or_raw(seg.substr(0, colon), false);
  } else {
    const auto d = percent_decode_utf8(seg, false);
    if (!d) return std::nullopt;
    const std::size_t dcolon = d->find(':');
    if (dcolon == std::string::npos) return std::nullopt;
    prefix = d->substr(0, dcolon);
  }
  std::string trimmed(trim_white_space(prefix));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

std::string TotpError::to_string() const {
  std::string out(kind_name(kind));
  if (!carries_text(kind)) return out;
  out.append("(").append(base::json::debug_quote(text)).append(")");
  return out;
}

base::Error to_error(const TotpError& error) { return base::Error::of(error, error.to_string()); }

TotpResult<TotpDefinition> parse_totp_uri(std::string_view value) {
  const std::optional<ParsedUrl> url = parse_url(value);
  if (!url) {
    TotpDefinition bare;
    bare.secret = base::SecretString::take(remove_white_space(value));
    return bare;
  }
  if (url->scheme != "otpauth") return error(Kind::InvalidScheme, url->scheme);
  if (url->authority.empty()) return error(Kind::NoAuthority);
  if (kivo_common::to_lower_full(url->authority) != "totp") return error(Kind::InvalidAuthority, url->authority);
  if (!url->query) return error(Kind::NoQueries);
  TotpQuery query = read_query(*url->query);

  TotpDefinition def;
  const std::string* last_segment = nullptr;
  if (!url->opaque_path && !url->path.empty()) last_segment = &url->path.back();
  if (last_segment != nullptr && !last_segment->empty()) def.label = read_label(*last_segment, query.issuer);
  if (query.issuer) {
    def.issuer = query.issuer;
  } else if (last_segment != nullptr) {
    def.issuer = issuer_from_label(*last_segment);
  }

  if (!query.secret) return error(Kind::NoSecret);
  if (query.secret->empty()) return error(Kind::EmptySecret);
  def.secret = base::SecretString::take(std::move(*query.secret));

  if (query.algorithm && *query.algorithm != "null") {
    const std::string upper = to_upper_full(*query.algorithm);
    if (upper == "SHA1") {
      def.algorithm = TotpAlgorithm::SHA1;
    } else if (upper == "SHA256") {
      def.algorithm = TotpAlgorithm::SHA256;
    } else if (upper == "SHA512") {
      def.algorithm = TotpAlgorithm::SHA512;
    } else {
      return error(Kind::InvalidAlgorithm, *query.algorithm);
    }
  }
  if (query.digits && *query.digits != "null") {
    const auto d = parse_unsigned(*query.digits, 255);
    if (!d || *d < 1 || *d > 9) return error(Kind::InvalidDigits);
    def.digits = static_cast<std::uint8_t>(*d);
  }
  if (query.period && *query.period != "null") {
    const auto p = parse_unsigned(*query.period, 65535);
    if (!p || *p == 0) return error(Kind::InvalidPeriod);
    def.period = static_cast<std::uint16_t>(*p);
  }
  return def;
}

base::SecretBytes secret_key_bytes(std::string_view secret) {
  base::SecretString normal;
  for (char c : secret) {
    if (c != ' ' && c != '-' && c != '_') normal.push_back(c);
  }
  std::string_view n = normal.view();
  while (!n.empty() && n.back() == '=') n.remove_suffix(1);
  base::SecretString upper;
  for (char c : n) upper.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);

  // Unpadded base32 whose length is not checked: every 8 bits of the 5-bit
  // values make one byte, and the leftover bits are dropped.
  base::SecretBytes key;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : upper.view()) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      // Not base32: the text itself is the key.
      base::secure_zero(&buffer, sizeof buffer);
      return base::SecretBytes(upper.bytes());
    }
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      key.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  base::secure_zero(&buffer, sizeof buffer);
  return key;
}

TotpResult<base::SecretString> generate_token(const TotpDefinition& definition, std::uint64_t time) {
  const base::SecretBytes key = secret_key_bytes(definition.secret.view());
  const EVP_MD* md = EVP_sha1();
  switch (definition.algorithm.value_or(TotpAlgorithm::SHA1)) {
    case TotpAlgorithm::SHA1:
      md = EVP_sha1();
      break;
    case TotpAlgorithm::SHA256:
      md = EVP_sha256();
      break;
    case TotpAlgorithm::SHA512:
      md = EVP_sha512();
      break;
  }
  const unsigned digits = definition.digits.value_or(6);
  const std::uint64_t step = definition.period.value_or(30);

  const std::uint64_t counter = time / step;
  std::array<std::uint8_t, 8> message{};
  for (int i = 0; i < 8; ++i) message[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned mac_len = 0;
  static const std::uint8_t kNoKey = 0;
  if (HMAC(md, key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), message.data(), message.size(),
           mac.data(), &mac_len) == nullptr) {
    return error(Kind::SecretParseError);
  }
  // Dynamic truncation (RFC 4226): the low nibble of the last byte picks four
  // bytes, read big-endian without the top bit.
  const unsigned offset = mac[mac_len - 1] & 0x0F;
  const std::uint32_t number = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  base::secure_zero(mac.data(), mac.size());
  std::uint32_t modulus = 1;
  for (unsigned i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(number % modulus);
  base::SecretString out;
  for (std::size_t i = code.size(); i < digits; ++i) out.push_back('0');
  out.append(code);
  base::secure_zero(code.data(), code.size());
  return out;
}

}  // namespace ostrel::kivo_totp
