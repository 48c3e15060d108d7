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

// Removes the session: each name the program makes in the session directory
// goes, through the descriptor held since its check (the session file
// first, the key files last), whatever stands at the name; every other entry
// stays where it is, and a directory found there is never opened. The
// directory's own name goes when it is empty and still names the directory
// held. Entries left that the program did not make are named in one warning
// line on stderr, and the command still succeeds: the session is gone. A
// directory that is not there prints "There was no data to be removed" and
// succeeds, with nothing made.
boost::asio::awaitable<base::Result<void>> remove_base_dir();

// Builds the credential-store provider for a session directory; the Secret
// Service one unless a test gives another.
using KeyringProviderFactory = std::function<base::Result<std::shared_ptr<LocalKeyProvider>>(std::string session_dir)>;

// Removes the session directory's files, then the credential-store entries
// of the session directory (best effort, whichever provider is selected).
// Needs neither a session nor a working key provider.
boost::asio::awaitable<base::Result<void>> force_logout(KeyringProviderFactory make_keyring = {});

}  // namespace kivo::cli
