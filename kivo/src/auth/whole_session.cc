#include "kivo/auth/whole_session.h"

#include <string>

#include "kivo/account/user_keys.h"
#include "kivo/personal_access_token/token_key.h"

namespace kivo::auth {

std::string_view session_needed_file(AccountType type) {
  switch (type) {
    case AccountType::PersonalAccessToken:
    case AccountType::AgentSession:
      return kPatKeyFile;
    case AccountType::User:
      break;
  }
  return kPassphrasesFile;
}

boost::asio::awaitable<base::Result<bool>> has_session_needed_file(fs::FileSystem& files, AccountType type) {
  co_return co_await files.exists(std::string(session_needed_file(type)));
}

}  // namespace kivo::auth
