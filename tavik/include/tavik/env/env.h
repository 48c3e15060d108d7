// API environments: which service the client talks to, the servers to try,
// and the public-key pins their certificates must carry.
//
// The production, test and alternative-routing domains and the production
// pins are settings of the build (see tavik/CMakeLists.txt); nothing at run
// time changes or switches them off. A caller-supplied environment
// (`Env::custom`) answers for itself, pins included.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "tavik/app_version.h"
#include "tavik/url.h"

namespace tavik {

enum class Scheme : std::uint8_t { Https = 0, Http = 1 };
std::string_view scheme_text(Scheme scheme);  // "https" or "http"

struct ServerHost {
  // Direct: found by normal name resolution. Indirect: an alternative-routing
  // name, looked up through DNS-over-HTTPS, that encodes the API host.
  enum class Kind : std::uint8_t { Direct, Indirect };
  Kind kind = Kind::Direct;
  std::string name;
  bool operator==(const ServerHost&) const = default;
};

struct Server {
  ServerHost host;
  std::uint16_t port = 443;
  Scheme scheme = Scheme::Https;
  std::string path = "/";  // the API's base path on this server

  // Server { host: Direct("h"), port: 443, scheme: Https, path: "/" }
  std::string debug() const;
  bool operator==(const Server&) const = default;
};

// The URL made of scheme, host and port, with the server's path resolved against it.
base::Result<Url> server_base_url(const Server& server);
// The same with another host name in place of the server's (a pooled
// connection keeps the URL it was dialed for); a bare IPv6 address is
// written in brackets.
base::Result<Url> server_url(const Server& server, std::string_view host_name);
// The host name, or for an `Indirect` server the API host its name encodes
// ("wrong indirect host format", kind Send, when it does not decode).
base::Result<std::string> server_host_name(const Server& server);

// An http or https URL as a `Direct` server (port: the URL's, else the
// scheme's default; path: the URL's). The host is a name of [A-Za-z0-9.-]
// or an IPv6 address in brackets, kept in brackets in its canonical text
// form ("https://[0:0::1]:8443" has the host "[::1]"); an IPv6 zone id is
// refused.
base::Result<Server> parse_endpoint_url(std::string_view text);

// ASCII letters, digits, "-" and "."; the empty text passes.
bool is_valid_host_name(std::string_view host);

// The canonical text of the IPv6 address in a host written in brackets
// ("[0::1]" gives "::1"); nothing for any other text.
std::optional<std::string> ipv6_literal_address(std::string_view host);
// A host as name lookup and certificate checks take it: an address in
// brackets without them ("[::1]" gives "::1"), anything else as it is.
std::string_view host_lookup_name(std::string_view host);
// A host as a URL's authority writes it: a bare IPv6 address gets brackets
// ("::1" gives "[::1]"), anything else as it is.
std::string host_url_text(std::string_view host);

// "d", the host's bytes in base32 (upper case, no padding), ".", the
// alternative-routing domain.
std::string alternative_routing_name(std::string_view host);
// The reverse; anything else is "wrong indirect host format" (kind Send).
base::Result<std::string> indirect_host_of(std::string_view name);
// The alternative-routing domain of this build.
std::string_view alternative_routing_domain();

using TlsPin = std::array<std::uint8_t, 32>;

// SHA-256 digests of DER SubjectPublicKeyInfo structures.
class TlsPinSet {
 public:
  TlsPinSet() = default;
  explicit TlsPinSet(std::vector<TlsPin> pins) : pins_(std::move(pins)) {}
  // Each text is standard base64 of 32 bytes; fails otherwise.
  static base::Result<TlsPinSet> from_base64(std::span<const std::string_view> texts);

  bool contains(std::span<const std::uint8_t> digest) const;
  bool empty() const { return pins_.empty(); }
  std::size_t size() const { return pins_.size(); }

 private:
  std::vector<TlsPin> pins_;
};

// What a caller-supplied environment answers.
class EnvProvider {
 public:
  virtual ~EnvProvider() = default;
  virtual base::Result<std::vector<Server>> servers(const AppVersion& app) const = 0;
  virtual std::optional<TlsPinSet> api_pins() const = 0;
  virtual std::optional<TlsPinSet> ar_pins() const = 0;
  virtual std::string debug() const = 0;
};

// A fixed list of servers with optional pin sets.
class StaticServersEnv final : public EnvProvider {
 public:
  StaticServersEnv(std::vector<Server> servers, std::optional<TlsPinSet> api_pins = std::nullopt,
                   std::optional<TlsPinSet> ar_pins = std::nullopt)
      : servers_(std::move(servers)), api_pins_(std::move(api_pins)), ar_pins_(std::move(ar_pins)) {}
  base::Result<std::vector<Server>> servers(const AppVersion&) const override { return servers_; }
  std::optional<TlsPinSet> api_pins() const override { return api_pins_; }
  std::optional<TlsPinSet> ar_pins() const override { return ar_pins_; }
  std::string debug() const override;

 private:
  std::vector<Server> servers_;
  std::optional<TlsPinSet> api_pins_, ar_pins_;
};

struct ProdEnv {
  TlsPinSet api_pins;  // the API hosts
  TlsPinSet ar_pins;   // the alternative-routing hosts
};

class Env {
 public:
  // The production service with the pins of this build; a pin that does not
  // decode stops the program with "failed to read pins".
  static Env prod();
  // The default test environment.
  static Env atlas();
  // The test environment of that name.
  static Env scientist(std::string name);
  static Env custom(std::shared_ptr<const EnvProvider> provider);

  bool is_prod() const { return std::holds_alternative<ProdEnv>(value_); }
  bool is_atlas() const { return std::holds_alternative<Atlas>(value_); }
  bool is_custom() const { return std::holds_alternative<Custom>(value_); }
  // The name of a named test environment.
  const std::string* scientist_name() const;

  // The servers to try, in order. A generated test host with a character
  // outside [A-Za-z0-9.-] is "invalid atlas host: {}".
  base::Result<std::vector<Server>> servers(const AppVersion& app) const;
  // The pins for normal routing and for alternative routing; none: no pinning.
  std::optional<TlsPinSet> api_pins() const;
  std::optional<TlsPinSet> ar_pins() const;
  std::optional<TlsPinSet> pins_for(bool normal_routing) const { return normal_routing ? api_pins() : ar_pins(); }

  // "Prod", "Atlas", "Atlas(Scientist(\"name\"))", "Custom(...)".
  std::string debug() const;

 private:
  struct Atlas {};
  struct Scientist {
    std::string name;
  };
  struct Custom {
    std::shared_ptr<const EnvProvider> provider;
  };
  using Value = std::variant<ProdEnv, Atlas, Scientist, Custom>;
  explicit Env(Value v) : value_(std::move(v)) {}
  Value value_;
};

inline base::Result<std::vector<Server>> env_servers(const Env& env, const AppVersion& app) { return env.servers(app); }

// The domains of this build.
std::string_view production_domain();
std::string_view test_domain();

}  // namespace tavik
