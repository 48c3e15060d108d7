// Who is behind the logged-in session: the user of a user session, and the
// token of a session opened with a personal access token or as an agent.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "kivo/api/user.h"
#include "kivo/client_fwd.h"
#include "tavik/env/env.h"

namespace kivo::info {

struct UserInfoUser {
  std::string id;
  std::string name;  // the e-mail address when the record has no name
  std::string email;
  // UserInfoUser { id: "..", name: "..", email: ".." }
  std::string debug() const;
};

struct UserInfo {
  UserInfoUser user;
  tavik::Env env;  // the environment the client talks to
  std::string debug() const;
};

UserInfoUser account_info_from_response(api::UserResponse response);

// The environment of the client's session store (production when the client
// carries none).
tavik::Env client_environment(const KivoClient& client);

// GET /core/v4/users
boost::asio::awaitable<base::Result<UserInfo>> get_account_info(const KivoClient& client);
// GET /account/v4/personal-access-token/self
boost::asio::awaitable<base::Result<api::PersonalAccessTokenSelfData>> get_personal_access_token_self(
    const KivoClient& client);
// The token's name, exactly as the service sends it.
boost::asio::awaitable<base::Result<std::string>> get_personal_access_token_info(const KivoClient& client);

}  // namespace kivo::info
