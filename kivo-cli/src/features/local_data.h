// Removal of the program's local data: the session directory, and with the
// forced logout the local keys too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "kivo/host/local_key_provider.h"

namespace kivo::cli {

// Removes a key kept outside the session directory's names (the credential
// store's entry): run by the removal once everything before the key files
// went, under the lock that keeps other commands from making the database.
using KeyRemoval = std::function<boost::asio::awaitable<void>()>;

// The removal of `provider`'s key: its `remove_key`, a failure logged.
KeyRemoval key_removal_of(std::shared_ptr<LocalKeyProvider> provider);

// Removes the session: each name the program makes in the session directory
// goes, through the descriptor held since its check (the session file
// first, the key files last), whatever stands at the name; every other entry
// stays where it is, and a directory found there is never opened. The
// removal runs under the database lock, and the key files (and what
// `remove_key` removes) go only once every name before them went, so a
// database never loses its key while it stays. The directory's own name goes
// when it is empty and still names the directory held. One of the program's
// names that cannot be removed fails "Error deleting base dir", naming each
// such name, with the keys kept. Entries left that the program did not make
// are named in one warning line on stderr, and the command still succeeds:
// the session is gone. A directory that is not there prints "There was no
// data to be removed" and succeeds, with nothing made (`remove_key` runs all
// the same).
boost::asio::awaitable<base::Result<void>> remove_base_dir(KeyRemoval remove_key = {});

// Builds a key provider for a session directory, whose `remove_key` a
// removal runs with the key files.
using KeyProviderFactory = std::function<base::Result<std::shared_ptr<LocalKeyProvider>>(std::string session_dir)>;

// The look again of `remove_left_session`, under the logins' lock: whether
// what its caller found is still what no login makes (still no session
// file, a stored session still not whole, still the session the service
// ended), or the failure of the look.
using StillLeft = std::function<boost::asio::awaitable<base::Result<bool>>()>;

// What `remove_left_session` did.
enum class LeftSessionRemoval {
  // Removed as `remove_base_dir` removes the session.
  Removed,
  // The logins' lock could not be taken: another process holds it, or it
  // cannot be taken at all. A login may be under way, nothing is removed.
  LoginUnderWay,
  // The logins' lock could not be opened because the session directory is
  // on a read-only file system: nothing is removed (nothing could be there,
  // and no login can store its session there either).
  ReadOnly,
  // The look again said there is nothing left to remove (or the session
  // directory is not there): nothing is removed.
  NoLongerLeft,
};

// The one removal of what no login is making: a half session (one left by a
// login whose process has gone, or a stored session that is not whole), what
// a logout cut short left, or a session the service ended. The logins' lock
// is taken exclusively without waiting, and none of it goes while a login
// may be under way; under the lock `still_left` is asked again, and the
// removal runs as `remove_base_dir`'s (its warning of entries of others, its
// "Error deleting base dir", `remove_key` with the key files) with the lock
// held to its end, the lock's own name last. A round of the removal after
// the first (another command made its files again) runs only while the
// logins' lock, made anew, can be taken again and `still_left` still says
// so. Nothing is printed when nothing is removed; the reason is logged.
boost::asio::awaitable<base::Result<LeftSessionRemoval>> remove_left_session(StillLeft still_left,
                                                                             KeyRemoval remove_key = {});

// The look again of a removal after the session `uid` was ended at the
// service (none: a run that knew no session): whether the session directory
// `session_dir` holds that session still, or no session at all (no session
// file, one without a session, or one whose local key went with it). The
// session of a login made since is not that one, and stays.
boost::asio::awaitable<base::Result<bool>> holds_ended_session(std::string session_dir,
                                                               std::shared_ptr<LocalKeyProvider> provider,
                                                               std::optional<std::string> uid);

// The removal of the session `uid` once it was ended at the service (by the
// service itself, or by this process's logout): `remove_left_session` with
// `holds_ended_session` as its look again, so that what a login stored since
// stays whole, and `remove_key` with the key files.
boost::asio::awaitable<base::Result<LeftSessionRemoval>> remove_ended_session(
    std::string session_dir, std::shared_ptr<LocalKeyProvider> provider, std::optional<std::string> uid,
    KeyRemoval remove_key = {});

// Whether the session directory `session_dir` no longer holds the session
// `uid` that a command used: no session file (or no directory), one without
// a session, one whose local key went, or another session (with `uid`
// unknown, only a session gone counts). What a logout of another process
// leaves once it ended the session, before its removal. A look that cannot
// be made says the session is still there.
boost::asio::awaitable<bool> session_no_longer_stored(std::string session_dir,
                                                      std::shared_ptr<LocalKeyProvider> provider,
                                                      std::optional<std::string> uid);

// Whether the session file is gone from the session directory `dir`, the
// directory itself included: what a logout of another process leaves of a
// session that a command was using.
boost::asio::awaitable<bool> session_file_gone(std::string dir);

// What a plain `logout` finds before anything of the session is read or
// made.
enum class StoredSessionFound {
  // The session file is in the session directory: the logout goes on as a
  // session command.
  Present,
  // No session file: nothing of a session is left (see
  // `remove_without_session`).
  Absent,
};

// A plain `logout`, before the start-up: the session directory is found as
// it is, never made, and the session file looked for through the descriptor
// held, under the logins' lock (shared, as the session gate reads it), so a
// token login under way is waited for. With the session file there nothing
// more is done. Without it, what a logout cut short left (its key files, its
// locks, a database) goes through `remove_left_session`, which looks again
// for the session file, `make_provider`'s `remove_key` running with the key
// files (a provider that cannot be built is logged, its key left); a login
// under way, or a session file there by then, leaves everything in place.
// Either way the logout ends as one without a session (`Absent`). A session
// directory that is not there is left so: nothing is made, nothing printed.
boost::asio::awaitable<base::Result<StoredSessionFound>> remove_without_session(KeyProviderFactory make_provider);

// Removes the session directory's files as `remove_base_dir` does, with the
// credential-store entries of the session directory and the file key (best
// effort, whichever provider is selected) in place of the provider's key.
// Needs neither a session nor a working key provider. A session directory
// that another user can write, which every other command refuses, is closed
// to others first (0700, its ACL removed), and its files go unread with no
// lock in it waited on: she may hold one for ever. `make_keyring` builds
// the credential-store provider: the Secret Service one unless a test gives
// another.
boost::asio::awaitable<base::Result<void>> force_logout(KeyProviderFactory make_keyring = {});

}  // namespace kivo::cli
