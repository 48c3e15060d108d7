// The account's user-access record (plan, monitor state, invites, user
// data), and its plan type, which the client's cache keeps once fetched.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "kivo/api/user.h"
#include "kivo/client_fwd.h"

namespace kivo {

// The cache entry of the plan type: at most one value per client object.
struct PlanTypeEntry {
  using Value = api::PlanType;
};

// GET /kivo/v1/user/access, every call; on success the plan type is stored
// in the client's cache (replacing an earlier one). Failures: the sender's
// error under "Error retrieving user info", the common answer check, or
// "Error parsing response body: {}"; the cache is then left as it was.
boost::asio::awaitable<base::Result<api::UserInfo>> get_user_access(const KivoClient& client);

// The cached plan type, else the one `get_user_access` fetches.
boost::asio::awaitable<base::Result<api::PlanType>> get_plan_type(const KivoClient& client);

}  // namespace kivo
