// Removal of the program's local data: the session directory, and with the
// forced logout the local keys too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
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
// locks, a database) goes as `remove_base_dir` removes it, with its warning
// of entries of others and its "Error deleting base dir", `make_provider`'s
// `remove_key` running with the key files (a provider that cannot be built
// is logged, its key left), and the logins' lock held to the end. A session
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
