// Choosing one group of the user's organization, by identifier or by name,
// and the address under which a group is invited. Every call lists the
// groups afresh (GET /core/v4/groups).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/api/organization.h"
#include "kivo/client_fwd.h"

namespace kivo {

struct GroupSelector {
  enum class Kind { Id, Name };
  Kind kind = Kind::Id;
  std::string text;
};

// The one group whose identifier (or name) has exactly the selector's
// bytes. Errors: "Could not find group with id {}", "Could not find group
// with name {}"; "More than one group matches, use the group id instead.
// Candidates: {}" with the identifiers joined by ", ".
base::Result<api::GroupListEntry> select_group(std::vector<api::GroupListEntry> groups, const GroupSelector& selector);

// Refused in token and agent sessions before anything is sent; then the
// listing's errors, unchanged, and those of `select_group`.
boost::asio::awaitable<base::Result<api::GroupListEntry>> find_group(const KivoClient& client, GroupSelector selector);

// The group's address e-mail, once it is known to have keys. Errors: "Error
// finding group" over `find_group`'s; "Group has no address and cannot be
// shared with"; "Error fetching keys for group address" over the cause;
// "Group address has no keys and cannot be shared with".
boost::asio::awaitable<base::Result<std::string>> get_group_invite_target(const KivoClient& client,
                                                                         GroupSelector selector);

}  // namespace kivo
