// Name-resolution settings: the DNS-over-HTTPS resolvers, which carry the
// lookups of alternatively routed names, and the system resolver.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tavik/env/env.h"
#include "tavik/transport_error.h"

namespace tavik {

struct DohServer {
  std::string base_url;  // "https://" and the resolver's host
  std::string path;      // "/dns-query"
  bool operator==(const DohServer&) const = default;
};

// A resolver of the resolver lists (its lookups belong to the connector).
class Resolver;

struct DohSettings {
  std::vector<DohServer> doh_servers;
  std::vector<std::shared_ptr<Resolver>> resolvers_before;
  std::vector<std::shared_ptr<Resolver>> resolvers_after;
};

// The two public resolvers of this build, in order, and empty resolver lists.
DohSettings default_doh_resolvers();

// The server record of a resolver: its base URL as a `Direct` server, the
// path "/" when the URL has none. A URL that does not parse is a fault of
// the settings and stops the program.
Server doh_server_record(const DohServer& server);

// One address of a name: the name and the socket address (port 0 unless the
// caller sets one).
struct ResolvedAddr {
  std::string host;
  sockaddr_storage address{};
  socklen_t length = 0;

  // The IP as text ("127.0.0.1", "::1").
  std::string ip_text() const;
  // "(host, ip)"
  std::string text() const;
};

// The operating system's resolver (blocking: run it on the blocking pool).
// A failure is the socket error kind of the resolver's answer; a name that
// does not resolve is an error, never an empty list.
std::expected<std::vector<ResolvedAddr>, SocketErrorKind> system_lookup(const std::string& host);

}  // namespace tavik
