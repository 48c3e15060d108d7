#include "tavik/env/env.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "fatal.h"
#include "tavik/error.h"
#include "tavik_config.h"

namespace tavik {

namespace {

base::Error wrong_indirect_host() { return api_error(ErrorKind::Send, "wrong indirect host format"); }

std::string quote(std::string_view s) { return debug_quote(s); }

}  // namespace

std::string_view scheme_text(Scheme scheme) { return scheme == Scheme::Http ? "http" : "https"; }

std::string_view production_domain() { return config::kProductionDomain; }
std::string_view test_domain() { return config::kTestDomain; }
std::string_view alternative_routing_domain() { return config::kAlternativeRoutingDomain; }

std::string Server::debug() const {
  return fmt::format("Server {{ host: {}({}), port: {}, scheme: {}, path: {} }}",
                     host.kind == ServerHost::Kind::Direct ? "Direct" : "Indirect", quote(host.name), port,
                     scheme == Scheme::Http ? "Http" : "Https", quote(path));
}

base::Result<Url> server_url(const Server& server, std::string_view host_name) {
  Url url = KIVO_TRY(
      parse_url(fmt::format("{}://{}:{}", scheme_text(server.scheme), host_url_text(host_name), server.port)));
  // The base path is resolved against the root of that URL.
  std::string path = server.path;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  Url with_path = KIVO_TRY(parse_url(url.text().substr(0, url.text().size() - 1) + path));
  return with_path;
}

base::Result<Url> server_base_url(const Server& server) { return server_url(server, server.host.name); }

base::Result<std::string> server_host_name(const Server& server) {
  if (server.host.kind == ServerHost::Kind::Indirect) return indirect_host_of(server.host.name);
  return server.host.name;
}

bool is_valid_host_name(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::optional<std::string> ipv6_literal_address(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return std::nullopt;
  // inet_pton takes neither a zone id nor anything after the address.
  std::string inner(host.substr(1, host.size() - 2));
  in6_addr address{};
  if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

std::string_view host_lookup_name(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string host_url_text(std::string_view host) {
  // Only an IPv6 address holds a colon; a name or an IPv4 address never does.
  if (!host.starts_with('[') && host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

base::Result<Server> parse_endpoint_url(std::string_view text) {
  Url url = KIVO_TRY(parse_url(text));
  Server server;
  if (url.scheme == "https") {
    server.scheme = Scheme::Https;
  } else if (url.scheme == "http") {
    server.scheme = Scheme::Http;
  } else {
    return base::fail(fmt::format("unsupported URL scheme: {}", url.scheme));
  }
  if (url.host.empty()) return base::fail("URL without a host");
  if (url.host.starts_with('[')) {
    // One text per address, so that equal servers compare equal.
    auto address = ipv6_literal_address(url.host);
    if (!address) return base::fail(fmt::format("invalid host: {}", url.host));
    server.host = {ServerHost::Kind::Direct, fmt::format("[{}]", *address)};
  } else {
    if (!is_valid_host_name(url.host)) return base::fail(fmt::format("invalid host: {}", url.host));
    server.host = {ServerHost::Kind::Direct, url.host};
  }
  server.port = url.port_or_default();
  server.path = url.path;
  return server;
}

std::string alternative_routing_name(std::string_view host) {
  return fmt::format("d{}.{}", base::base32_encode(base::as_bytes(host), false), alternative_routing_domain());
}

base::Result<std::string> indirect_host_of(std::string_view name) {
  std::string suffix = fmt::format(".{}", alternative_routing_domain());
  if (name.size() <= suffix.size() || name.front() != 'd' || !name.ends_with(suffix))
    return base::fail(wrong_indirect_host());
  std::string_view encoded = name.substr(1, name.size() - 1 - suffix.size());
  // The name is written without padding, so a "=" cannot belong to it.
  if (encoded.find('=') != std::string_view::npos) return base::fail(wrong_indirect_host());
  auto decoded = base::base32_decode(encoded);
  if (!decoded) return base::fail(wrong_indirect_host());
  std::string host(base::as_text(*decoded));
  if (!base::is_valid_utf8(host)) return base::fail(wrong_indirect_host());
  return host;
}

base::Result<TlsPinSet> TlsPinSet::from_base64(std::span<const std::string_view> texts) {
  std::vector<TlsPin> pins;
  for (std::string_view text : texts) {
    auto bytes = base::base64_decode(text);
    if (!bytes || bytes->size() != 32) return base::fail("failed to read pins");
    TlsPin pin{};
    std::copy(bytes->begin(), bytes->end(), pin.begin());
    pins.push_back(pin);
  }
  return TlsPinSet(std::move(pins));
}

bool TlsPinSet::contains(std::span<const std::uint8_t> digest) const {
  if (digest.size() != 32) return false;
  return std::any_of(pins_.begin(), pins_.end(),
                     [&](const TlsPin& pin) { return std::memcmp(pin.data(), digest.data(), 32) == 0; });
}

std::string StaticServersEnv::debug() const {
  std::string out = "StaticServersEnv { servers: [";
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (i > 0) out += ", ";
    out += servers_[i].debug();
  }
  out +=
      fmt::format("], api_pins: {}, ar_pins: {} }}", api_pins_ ? "Some(..)" : "None", ar_pins_ ? "Some(..)" : "None");
  return out;
}

Env Env::prod() {
  auto api = TlsPinSet::from_base64(config::kApiPins);
  auto ar = TlsPinSet::from_base64(config::kArPins);
  if (!api || !ar || api->empty() || ar->empty()) detail::fatal("failed to read pins");
  return Env(ProdEnv{std::move(*api), std::move(*ar)});
}

Env Env::atlas() { return Env(Atlas{}); }
Env Env::scientist(std::string name) { return Env(Scientist{std::move(name)}); }
Env Env::custom(std::shared_ptr<const EnvProvider> provider) { return Env(Custom{std::move(provider)}); }

const std::string* Env::scientist_name() const {
  const Scientist* s = std::get_if<Scientist>(&value_);
  return s != nullptr ? &s->name : nullptr;
}

namespace {

Server https_server(std::string host, std::string path) {
  return Server{{ServerHost::Kind::Direct, std::move(host)}, 443, Scheme::Https, std::move(path)};
}

}  // namespace

base::Result<std::vector<Server>> Env::servers(const AppVersion& app) const {
  std::string product(app.other ? default_product() : std::string_view(app.product));
  bool web = app.other || app.platform == "web";

  if (std::holds_alternative<ProdEnv>(value_)) {
    Server direct = web ? https_server(fmt::format("{}.{}", product, production_domain()), "/api")
                        : https_server(fmt::format("{}-api.{}", product, production_domain()), "/");
    if (!is_valid_host_name(direct.host.name)) detail::fatal("wrong api url");
    Server indirect = direct;
    indirect.host = {ServerHost::Kind::Indirect, alternative_routing_name(direct.host.name)};
    return std::vector<Server>{std::move(direct), std::move(indirect)};
  }
  if (const Custom* c = std::get_if<Custom>(&value_)) return c->provider->servers(app);

  Server server;
  if (const Scientist* s = std::get_if<Scientist>(&value_)) {
    server = app.other ? https_server(fmt::format("{}.{}", s->name, test_domain()), "/api")
             : web     ? https_server(fmt::format("{}.{}.{}", product, s->name, test_domain()), "/api")
                       : https_server(fmt::format("{}-api.{}.{}", product, s->name, test_domain()), "/");
  } else {
    server = app.other ? https_server(std::string(test_domain()), "/api")
             : web     ? https_server(fmt::format("{}.{}", product, test_domain()), "/api")
                       : https_server(fmt::format("{}-api.{}", product, test_domain()), "/");
  }
  if (!is_valid_host_name(server.host.name)) {
    return base::fail(fmt::format("invalid atlas host: {}", server.host.name));
  }
  return std::vector<Server>{std::move(server)};
}

std::optional<TlsPinSet> Env::api_pins() const {
  if (const ProdEnv* p = std::get_if<ProdEnv>(&value_)) return p->api_pins;
  if (const Custom* c = std::get_if<Custom>(&value_)) return c->provider->api_pins();
  return std::nullopt;
}

std::optional<TlsPinSet> Env::ar_pins() const {
  if (const ProdEnv* p = std::get_if<ProdEnv>(&value_)) return p->ar_pins;
  if (const Custom* c = std::get_if<Custom>(&value_)) return c->provider->ar_pins();
  return std::nullopt;
}

std::string Env::debug() const {
  if (std::holds_alternative<ProdEnv>(value_)) return "Prod";
  if (std::holds_alternative<Atlas>(value_)) return "Atlas";
  if (const Scientist* s = std::get_if<Scientist>(&value_)) return fmt::format("Atlas(Scientist({}))", quote(s->name));
  return fmt::format("Custom({})", std::get<Custom>(value_).provider->debug());
}

}  // namespace tavik
