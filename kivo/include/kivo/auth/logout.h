// Ending the client's session: on the service, in the session store and in
// the cookie jar. The local clean-up (the session directory) is the
// caller's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "tavik/client/client.h"

namespace kivo {

// Deletes the session on the service (DELETE /auth/v4, whose outcome is not
// looked at; an unauthenticated session sends nothing), drops its
// authentication from the session store and empties the client's cookie
// jar. Fails only with "Error getting client session" when the client holds
// no session, and then changes nothing.
boost::asio::awaitable<base::Result<void>> logout_remote_session(const tavik::Client& client);

}  // namespace kivo
