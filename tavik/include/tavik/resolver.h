// Extra resolvers of the name resolution: asked before or after the
// operating system's resolver (`DohSettings::resolvers_before` and
// `resolvers_after`), each within 3 seconds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <expected>
#include <string>
#include <vector>

#include "tavik/transport_error.h"

namespace tavik {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Shown in the log as "Extra(<debug>)".
  virtual std::string debug() const = 0;
  // The addresses of `host` in the resolver's order; may be called by many
  // connection attempts at once.
  virtual boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, SocketErrorKind>> resolve(
      std::string host) = 0;
};

}  // namespace tavik
