// Proxy settings: which HTTP proxy, if any, a connection to a server goes
// through, and the NO_PROXY exclusions.
//
// NO_PROXY is a comma-separated list. Each piece is "*" (every target), a
// domain ("example.org" matches it and its subdomains, ".example.org" or
// "*.example.org" only the subdomains), an IP address or network in prefix
// notation ("10.0.0.0/8", "::1", "[::1]", "[fd00::]/8"; an IPv6 address
// must be in brackets to take a port), each optionally followed by ":" and a
// port that the target's port must then equal. Pieces that do not parse are
// skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavik/client/headers.h"
#include "tavik/env/env.h"

namespace tavik {

enum class ProxyScope : std::uint8_t { All = 0, LocalOnly = 1, RemoteOnly = 2 };

// One entry of the client's proxy list. A proxy is a server record whose
// path is not used.
struct ProxySetting {
  struct Fixed {
    Server proxy;
    ProxyScope scope = ProxyScope::All;
  };
  struct Disabled {};
  struct FromEnv {
    std::string variable;
    ProxyScope scope = ProxyScope::All;
  };
  std::variant<Fixed, Disabled, FromEnv> value;
};

struct NoProxyRule {
  struct Wildcard {};
  struct Domain {
    std::string domain;  // lower case, no leading marker, no trailing dots
    bool subdomains_only = false;
  };
  struct Network {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
    unsigned prefix = 0;
  };
  std::variant<Wildcard, Domain, Network> rule;
  std::optional<std::uint16_t> port;

  bool matches(std::string_view host, std::uint16_t port) const;
};

// One NO_PROXY piece as a rule, or nothing when it does not parse.
std::optional<NoProxyRule> parse_no_proxy_rule(std::string_view piece);
// Every rule of a NO_PROXY value, in order.
std::vector<NoProxyRule> parse_no_proxy(std::string_view value);
// The rules of NO_PROXY, else no_proxy; none when neither is set.
std::vector<NoProxyRule> no_proxy_from_env(const EnvLookup& env);

// "localhost", an IPv4 address 127.x.x.x, or the IPv6 address ::1.
bool is_local_host(std::string_view host);

// The proxy named by the variable (else by its lower-case form when it is
// unset or not valid text): an http or https URL that `parse_endpoint_url`
// takes (a host of [A-Za-z0-9.-] or an IPv6 address in brackets); anything
// else gives none. User information in the URL is
// dropped.
std::optional<Server> proxy_from_env(const EnvLookup& env, const std::string& variable);

// The proxy this entry gives for `target`, or none.
std::optional<Server> select_proxy(const ProxySetting& setting, const Server& target, const EnvLookup& env);
// The first proxy the entries give, in list order; none: connect directly.
std::optional<Server> select_proxy(const std::vector<ProxySetting>& settings, const Server& target,
                                   const EnvLookup& env);

// The command-line program's entries: HTTP_PROXY, then HTTPS_PROXY, each with
// scope All when set (upper or lower case, not empty), named by the form in
// effect. Each entry is announced at info level under `log_target`.
std::vector<ProxySetting> proxy_settings_from_env(const EnvLookup& env, std::string_view log_target = "kivo::client");

}  // namespace tavik
