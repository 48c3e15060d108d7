// The groups of the user's organisation that have an address
// (GET /core/v4/groups). A share given to a group is opened with the keys of
// the member's own address and checked against the group address's keys.
// Nothing is cached: every call asks the service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/account/address.h"
#include "kivo/api/organization.h"
#include "kivo/client_fwd.h"

namespace kivo {

struct Group {
  std::string id;
  Address address;
};

// The service's group records. Errors: "Error fetching groups" over the
// sender's error; the common check of a refused answer; "Error parsing
// response body: error in response: {}".
boost::asio::awaitable<base::Result<std::vector<api::GroupResponse>>> fetch_groups(const KivoClient& client);

// The groups that have an address, in the service's order; the others are
// left out. Errors: those of `fetch_groups`, unchanged.
boost::asio::awaitable<base::Result<std::vector<Group>>> get_groups(const KivoClient& client);

}  // namespace kivo
