#include "tavik/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "tavik/app_version.h"
#include "unicode.h"

namespace tavik {

namespace {

constexpr std::string_view kTarget = "tavik::transport::proxy";

// A plain IPv4 or IPv6 address.
std::optional<NoProxyRule::Network> parse_ip(std::string_view text) {
  std::string s(text);
  NoProxyRule::Network net;
  if (inet_pton(AF_INET, s.c_str(), net.address.data()) == 1) {
    net.prefix = 32;
    return net;
  }
  if (inet_pton(AF_INET6, s.c_str(), net.address.data()) == 1) {
    net.v6 = true;
    net.prefix = 128;
    return net;
  }
  return std::nullopt;
}

std::optional<NoProxyRule::Network> parse_network(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return parse_ip(text);
  auto net = parse_ip(text.substr(0, slash));
  if (!net) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned prefix = static_cast<unsigned>(std::stoi(std::string(len)));
  if (prefix > (net->v6 ? 128u : 32u)) return std::nullopt;
  net->prefix = prefix;
  return net;
}

bool in_network(const NoProxyRule::Network& net, const NoProxyRule::Network& addr) {
  if (net.v6 != addr.v6) return false;
  unsigned full = net.prefix / 8;
  if (std::memcmp(net.address.data(), addr.address.data(), full) != 0) return false;
  unsigned rest = net.prefix % 8;
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (net.address[full] & mask) == (addr.address[full] & mask);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_u64(text);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

bool scope_admits(ProxyScope scope, const Server& target) {
  switch (scope) {
    case ProxyScope::All:
      return true;
    case ProxyScope::LocalOnly:
      return is_local_host(target.host.name);
    case ProxyScope::RemoteOnly:
      return !is_local_host(target.host.name);
  }
  return false;
}

}  // namespace

bool NoProxyRule::matches(std::string_view host, std::uint16_t target_port) const {
  if (port && *port != target_port) return false;
  if (std::holds_alternative<Wildcard>(rule)) return true;
  if (const Domain* d = std::get_if<Domain>(&rule)) {
    std::string h = base::to_ascii_lower(host);
    while (h.ends_with('.')) h.pop_back();
    if (!d->subdomains_only && h == d->domain) return true;
    return h.size() > d->domain.size() + 1 && h.ends_with(d->domain) && h[h.size() - d->domain.size() - 1] == '.';
  }
  const Network& net = std::get<Network>(rule);
  auto addr = parse_ip(host_lookup_name(host));
  return addr && in_network(net, *addr);
}

std::optional<NoProxyRule> parse_no_proxy_rule(std::string_view piece) {
  if (piece == "*") return NoProxyRule{NoProxyRule::Wildcard{}, std::nullopt};
  std::string host(piece);
  std::optional<std::string_view> port_text;
  if (piece.starts_with('[')) {
    // "[address]", "[address]/prefix", each optionally with ":port".
    std::size_t close = piece.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = piece.substr(close + 1);
    std::string_view prefix = rest.substr(0, rest.find(':'));
    if (!prefix.empty() && !prefix.starts_with('/')) return std::nullopt;
    rest.remove_prefix(prefix.size());
    if (!rest.empty()) port_text = rest.substr(1);
    host = std::string(piece.substr(1, close - 1)) + std::string(prefix);
  } else if (std::count(piece.begin(), piece.end(), ':') == 1) {
    std::size_t colon = piece.find(':');
    host = std::string(piece.substr(0, colon));
    port_text = piece.substr(colon + 1);
  }
  NoProxyRule rule;
  if (port_text) rule.port = parse_port(*port_text);

  if (auto net = parse_network(host)) {
    rule.rule = *net;
    return rule;
  }
  // Brackets hold an IPv6 address, never a name.
  if (piece.starts_with('[')) return std::nullopt;
  std::string domain = detail::to_lower_unicode(host);
  bool subdomains_only = false;
  if (domain.starts_with("*.")) {
    domain.erase(0, 2);
    subdomains_only = true;
  } else if (domain.starts_with('.')) {
    domain.erase(0, 1);
    subdomains_only = true;
  }
  while (domain.ends_with('.')) domain.pop_back();
  if (domain.empty()) return std::nullopt;
  rule.rule = NoProxyRule::Domain{std::move(domain), subdomains_only};
  return rule;
}

std::vector<NoProxyRule> parse_no_proxy(std::string_view value) {
  std::vector<NoProxyRule> rules;
  for (;;) {
    std::size_t comma = value.find(',');
    std::string_view piece = base::trim_white_space(value.substr(0, comma));
    if (!piece.empty()) {
      if (auto rule = parse_no_proxy_rule(piece)) rules.push_back(std::move(*rule));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return rules;
}

std::vector<NoProxyRule> no_proxy_from_env(const EnvLookup& env) {
  auto value = env("NO_PROXY");
  if (!value) value = env("no_proxy");
  if (!value) return {};
  return parse_no_proxy(*value);
}

bool is_local_host(std::string_view host) {
  if (host == "localhost") return true;
  auto addr = parse_ip(host_lookup_name(host));
  if (!addr) return false;
  if (!addr->v6) return addr->address[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return addr->address == kLoopback6;
}

std::optional<Server> proxy_from_env(const EnvLookup& env, const std::string& variable) {
  auto value = env(variable);
  if (!value) value = env(base::to_ascii_lower(variable));
  if (!value) return std::nullopt;
  auto server = parse_endpoint_url(*value);
  if (!server) return std::nullopt;
  server->path.assign(1, '/');
  return *server;
}

std::optional<Server> select_proxy(const ProxySetting& setting, const Server& target, const EnvLookup& env) {
  if (std::holds_alternative<ProxySetting::Disabled>(setting.value)) return std::nullopt;
  if (const auto* fixed = std::get_if<ProxySetting::Fixed>(&setting.value)) {
    if (!scope_admits(fixed->scope, target)) return std::nullopt;
    return fixed->proxy;
  }
  const auto& from_env = std::get<ProxySetting::FromEnv>(setting.value);
  for (const NoProxyRule& rule : no_proxy_from_env(env)) {
    if (rule.matches(target.host.name, target.port)) {
      LOG_DEBUG(kTarget, "skipping proxy for {}: excluded by NO_PROXY", target.host.name);
      return std::nullopt;
    }
  }
  if (!scope_admits(from_env.scope, target)) return std::nullopt;
  return proxy_from_env(env, from_env.variable);
}

std::optional<Server> select_proxy(const std::vector<ProxySetting>& settings, const Server& target,
                                   const EnvLookup& env) {
  for (const ProxySetting& setting : settings) {
    if (auto proxy = select_proxy(setting, target, env)) return proxy;
  }
  return std::nullopt;
}

std::vector<ProxySetting> proxy_settings_from_env(const EnvLookup& env, std::string_view log_target) {
  std::vector<ProxySetting> settings;
  if (env_var_any_case(env, "HTTP_PROXY")) {
    LOG_INFO(log_target, "Using HTTP_PROXY config");
    settings.push_back({ProxySetting::FromEnv{proxy_env_var_name(env, "HTTP_PROXY"), ProxyScope::All}});
  }
  if (env_var_any_case(env, "HTTPS_PROXY")) {
    LOG_INFO(log_target, "Using HTTPS_PROXY config");
    settings.push_back({ProxySetting::FromEnv{proxy_env_var_name(env, "HTTPS_PROXY"), ProxyScope::All}});
  }
  return settings;
}

}  // namespace tavik
