#include "tavik/doh.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "fatal.h"
#include "tavik_config.h"

namespace tavik {

DohSettings default_doh_resolvers() {
  DohSettings settings;
  for (std::string_view host : config::kDohResolverHosts) {
    settings.doh_servers.push_back({fmt::format("https://{}", host), "/dns-query"});
  }
  return settings;
}

Server doh_server_record(const DohServer& server) {
  auto record = parse_endpoint_url(server.base_url);
  if (!record) detail::fatal(fmt::format("invalid DNS-over-HTTPS resolver URL: {}", server.base_url));
  return *record;
}

std::string ResolvedAddr::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, buf, sizeof buf);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string ResolvedAddr::text() const { return fmt::format("({}, {})", host, ip_text()); }

std::expected<std::vector<ResolvedAddr>, SocketErrorKind> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The port only satisfies the interface; the caller sets the real one.
  int rc = getaddrinfo(host.c_str(), "80", &hints, &list);
  if (rc != 0) return std::unexpected(classify_getaddrinfo(rc, errno));
  std::vector<ResolvedAddr> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    ResolvedAddr addr;
    addr.host = host;
    std::memcpy(&addr.address, ai->ai_addr, ai->ai_addrlen);
    addr.length = ai->ai_addrlen;
    out.push_back(addr);
  }
  freeaddrinfo(list);
  if (out.empty()) return std::unexpected(SocketErrorKind(SocketErrorKind::Kind::NotFound));
  return out;
}

}  // namespace tavik
