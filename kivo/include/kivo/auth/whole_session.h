// What a stored session needs besides the session file. A login stores the
// files its kind of session needs before it stores the session as
// authenticated; a session that says it is authenticated but lacks its file
// is half made (a login of an earlier version cut short after it stored the
// session, or the file removed by hand), and nothing takes it for a session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "base/result.h"
#include "kivo-fs/file_system.h"
#include "kivo/session/account_type.h"

namespace kivo::auth {

// The file in the session directory that a session of `type` needs: the
// token's key for a token's or an agent's session, the passphrases of the
// user's keys for a user's (the user keys themselves are a cache, fetched
// again when missing).
std::string_view session_needed_file(AccountType type);

// Whether `files` holds the file a session of `type` needs.
boost::asio::awaitable<base::Result<bool>> has_session_needed_file(fs::FileSystem& files, AccountType type);

}  // namespace kivo::auth
