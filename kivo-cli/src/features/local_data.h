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

// Deletes the session directory with everything in it, through the
// descriptor held since its check: links, FIFOs, sockets and anything of
// another user inside it are removed as entries, never followed or opened,
// and the directory's own name goes only while it still names the directory
// emptied (one swapped in meanwhile is left, and the emptied directory
// stays). A directory that is gone prints "There was no data to be removed"
// and succeeds.
boost::asio::awaitable<base::Result<void>> remove_base_dir();

// Builds the credential-store provider for a session directory; the Secret
// Service one unless a test gives another.
using KeyringProviderFactory = std::function<base::Result<std::shared_ptr<LocalKeyProvider>>(std::string session_dir)>;

// Removes the credential-store entries and `local.key` of the session
// directory (best effort, whichever provider is selected), then the directory.
// Needs neither a session nor a working key provider.
boost::asio::awaitable<base::Result<void>> force_logout(KeyringProviderFactory make_keyring = {});

}  // namespace kivo::cli
