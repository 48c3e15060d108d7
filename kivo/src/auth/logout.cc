#include "kivo/auth/logout.h"

#include "tavik/client/client_sessions.h"
#include "tavik/common/sender/cookie_sender.h"
#include "tavik/cookie_store/shared_cookie_store.h"

namespace kivo {

boost::asio::awaitable<base::Result<void>> logout_remote_session(const tavik::Client& client) {
  auto session = co_await tavik::get_session(client, tavik::SessionKey{});
  if (!session) co_return base::fail("Error getting client session");
  co_await session->delete_session();
  // The jar may hold the service's session cookie; it goes with the session.
  if (auto jar = std::dynamic_pointer_cast<tavik::JarCookieSender>(client.cookie_sender())) {
    tavik::replace_jar_cookies(*jar->store(), {});
  }
  co_return base::Result<void>{};
}

}  // namespace kivo
