// What makes a stored session whole, the looks that decide it, and a
// login's one write of its session.
//
// A session is whole when it is authenticated, its tokens carry the product
// scope, and the file its kind needs is in the session directory and reads
// as what it is: a token's key that opens with the local key, the user's key
// passphrases that open with it and read as their list. A login stores that
// file before it stores the session as authenticated; a session that says it
// is authenticated but lacks its file, or whose file is empty, cut short or
// sealed under another key, is half made (a login of an earlier version cut
// short after it stored the session, or the file removed or damaged by hand),
// and nothing takes it for a session: the session gate refuses it, a login
// replaces it.
//
// The gate, a login's first look and a login's look under its turn read
// different sources (the session file under the logins' lock, the login's
// own client slot, the session file past the store the login holds), but
// each of them decides with `is_whole_session`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "base/result.h"
#include "kivo-fs/file_system.h"
#include "kivo/auth/store.h"
#include "kivo/client_fwd.h"
#include "kivo/host/local_key_provider.h"
#include "kivo/session/account_type.h"
#include "tavik/client/client.h"

namespace kivo::auth {

// What a look found of a stored session.
struct SessionLook {
  bool authenticated = false;
  // Whether the tokens carry the product scope (not while the extra password
  // is pending, nor without tokens or a scope list).
  bool has_kivo_scope = false;
  // Whether the file the session's kind needs is there and reads as what it
  // is (`reads_session_needed_file`).
  bool needed_file_readable = false;
};

// The one rule: a session that commands take for one, and that a login does
// not replace.
bool is_whole_session(const SessionLook& look);

// The file in the session directory that a session of `type` needs: the
// token's key for a token's or an agent's session, the passphrases of the
// user's keys for a user's (the user keys themselves are a cache, fetched
// again when missing).
std::string_view session_needed_file(AccountType type);

// Whether `files` holds the file a session of `type` needs and it reads as
// what it is, with the local key of `keys` (read, never made): the token's
// key opens under its label; the passphrases open and read as their list. A
// file that is empty, cut short, or sealed under another key is as good as a
// missing one, and so is every file once the local key is gone (a logout of
// another process removed it with the session). Errors: the file system's
// and the key provider's, unchanged.
boost::asio::awaitable<base::Result<bool>> reads_session_needed_file(fs::FileSystem& files, LocalKeyProvider& keys,
                                                                     AccountType type);

// A login's "already authenticated?" look at its client's stored session. A
// session that is not whole but authenticated is dropped from the slot, for
// the login to replace. "Error looking for the stored session's files" over
// a failed look at the file.
boost::asio::awaitable<base::Result<bool>> has_whole_session(const tavik::Client& client, ClientFeatures& features);

// Whether the session file holds a whole session, read from the file itself
// (the store of a login holds its own session in memory): a login's look
// under its turn.
boost::asio::awaitable<base::Result<bool>> file_holds_whole_session(const SharedSessionStore& store,
                                                                    ClientFeatures& features);

// The files a login stores beside the session file, each belonging to one
// session, in the order they are removed: under its turn a login removes
// those it finds (left by a login that has gone, never by one under way,
// which stores only under its turn) before it stores its own, and removes
// its own when it fails; the removal of the session directory takes them
// with the other key files.
std::span<const std::string_view> login_key_files();

// Removes those of `login_key_files` that are there.
boost::asio::awaitable<base::Result<void>> remove_login_key_files(ClientFeatures& features);

// A login's one write of its session: ends the store's hold
// (`release_session_writes`); "Error persisting session store".
boost::asio::awaitable<base::Result<void>> persist_session_after_login(const SharedSessionStore& store);

}  // namespace kivo::auth
