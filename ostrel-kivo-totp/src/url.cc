#include "url.h"

#include <arpa/inet.h>

#include <cstdint>

#include "base/text.h"

namespace ostrel::kivo_totp {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

enum class EncodeSet { C0, Path, Query, SpecialQuery, Userinfo };

bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  const auto in = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Query:
      return in(" \"#<>");
    case EncodeSet::SpecialQuery:
      return in(" \"#<>'");
    case EncodeSet::Path:
      return in(" \"#<>?`{}");
    case EncodeSet::Userinfo:
      return in(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 18);
  return kForbidden.find(c) != std::string_view::npos;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l.push_back(base::to_ascii_lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// One part of an IPv4 address: decimal, "0x" hex or "0" octal. Nothing on
// failure.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (is_digit(c)) {
      d = c - '0';
    } else if (radix == 16 && is_hex(c)) {
      d = base::to_ascii_lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// The host of a special URL: a domain, or an IPv4 address when it ends in a
// number. International names are kept as given; only the checks that can
// make the parser fail are made.
bool valid_domain(std::string_view host) {
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && is_hex(host[i + 1]) && is_hex(host[i + 2])) {
      const auto nibble = [](char c) { return is_digit(c) ? c - '0' : base::to_ascii_lower(c) - 'a' + 10; };
      decoded.push_back(static_cast<char>(nibble(host[i + 1]) * 16 + nibble(host[i + 2])));
      i += 2;
    } else {
      decoded.push_back(base::to_ascii_lower(host[i]));
    }
  }
  if (decoded.empty()) return false;
  for (char c : decoded) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '%' || is_forbidden_host_char(c)) return false;
  }
  // Ends in a number: the last label (ignoring one trailing dot) is all
  // digits, or a "0x" hex number.
  std::string_view d(decoded);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = d.find('.', start);
    parts.push_back(d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  const bool ends_in_number = all_digits || (last.size() >= 2 && last[0] == '0' &&
                                             base::to_ascii_lower(last[1]) == 'x' && ipv4_number(last).has_value());
  if (!ends_in_number) return true;
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return false;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

bool valid_ipv6(std::string_view inner) {
  in6_addr addr;
  return inet_pton(AF_INET6, std::string(inner).c_str(), &addr) == 1;
}

// Parses the host part of an authority. Nothing on failure.
std::optional<std::string> parse_host(std::string_view host, bool special) {
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']' || !valid_ipv6(host.substr(1, host.size() - 2))) return std::nullopt;
    std::string out;
    for (char c : host) out.push_back(base::to_ascii_lower(c));
    return out;
  }
  if (special) {
    if (!valid_domain(host)) return std::nullopt;
    std::string out;
    for (char c : host) out.push_back(base::to_ascii_lower(c));
    return out;
  }
  for (char c : host) {
    if (is_forbidden_host_char(c)) return std::nullopt;
  }
  return percent_encode(host, EncodeSet::C0);
}

// Reads the authority text `a`; fills `url.authority`. False on failure.
bool parse_authority(std::string_view a, bool special, ParsedUrl& url) {
  std::string userinfo;
  const std::size_t at = a.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = a.substr(0, at);
    a = a.substr(at + 1);
    if (a.empty()) return false;
    const std::size_t colon = info.find(':');
    const std::string user = percent_encode(info.substr(0, colon), EncodeSet::Userinfo);
    std::string password;
    if (colon != std::string_view::npos) password = percent_encode(info.substr(colon + 1), EncodeSet::Userinfo);
    if (!user.empty() || !password.empty()) {
      userinfo = user;
      if (!password.empty()) userinfo += ":" + password;
      userinfo += "@";
    }
  }
  // The port starts at the first ":" outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == '[') in_brackets = true;
    if (a[i] == ']') in_brackets = false;
    if (a[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = a.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return false;
  if (special && host_text.empty() && url.scheme != "file") return false;
  std::string port;
  if (colon != std::string_view::npos) {
    const std::string_view digits = a.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : digits) {
      if (!is_digit(c)) return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return false;
    }
    if (!digits.empty() && default_port(url.scheme) != static_cast<int>(value)) port.append(":").append(std::to_string(value));
  }
  std::string host;
  if (!host_text.empty()) {
    auto h = parse_host(host_text, special);
    if (!h) return false;
    host = std::move(*h);
  }
  url.has_authority = true;
  url.authority = userinfo + host + port;
  return true;
}

void parse_path(std::string_view p, bool special, ParsedUrl& url) {
  // `p` starts after the "/" that opens the path, up to "?" or "#".
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < p.size() && p[end] != '/' && !(special && p[end] == '\\')) ++end;
    const std::string_view seg = p.substr(start, end - start);
    const bool at_end = end >= p.size();
    if (is_double_dot(seg)) {
      if (!url.path.empty()) url.path.pop_back();
      if (at_end) url.path.emplace_back();
    } else if (is_single_dot(seg)) {
      if (at_end) url.path.emplace_back();
    } else {
      url.path.push_back(percent_encode(seg, EncodeSet::Path));
    }
    if (at_end) break;
    start = end + 1;
  }
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line
  // breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  ParsedUrl url;
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < input.size() &&
         (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.')) {
    url.scheme.push_back(base::to_ascii_lower(input[i]));
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  ++i;
  const bool special = is_special(url.scheme);
  const std::string_view rest = std::string_view(input).substr(i);

  // Where the path, query and fragment begin.
  std::size_t pos = 0;
  const auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special) {
    while (pos < rest.size() && is_slash(rest[pos])) ++pos;
    std::size_t end = pos;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    if (!parse_authority(rest.substr(pos, end - pos), special, url)) return std::nullopt;
    pos = end;
  } else if (rest.starts_with("//")) {
    pos = 2;
    std::size_t end = pos;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
    if (!parse_authority(rest.substr(pos, end - pos), special, url)) return std::nullopt;
    pos = end;
  } else if (!rest.starts_with("/")) {
    url.opaque_path = true;
    while (pos < rest.size() && rest[pos] != '?' && rest[pos] != '#') ++pos;
  }

  if (!url.opaque_path && pos < rest.size() && is_slash(rest[pos])) {
    std::size_t end = pos + 1;
    while (end < rest.size() && rest[end] != '?' && rest[end] != '#') ++end;
    parse_path(rest.substr(pos + 1, end - pos - 1), special, url);
    pos = end;
  }
  if (pos < rest.size() && rest[pos] == '?') {
    std::size_t end = rest.find('#', pos + 1);
    if (end == std::string_view::npos) end = rest.size();
    url.query =
        percent_encode(rest.substr(pos + 1, end - pos - 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  return url;
}

}  // namespace ostrel::kivo_totp
