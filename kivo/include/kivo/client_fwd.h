// The core client object and the program's local services by name only, for
// the headers of the operations that receive them: they need no more than a
// reference to either.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "base/result.h"
#include "base/secret.h"

namespace kivo {

struct KivoClient;
class ClientFeatures;

// Gives the key of the session's personal access token (kept sealed under
// the local key at token login). Only token and agent sessions call it.
using TokenKeyLoader = std::function<boost::asio::awaitable<base::Result<base::SecretBytes>>(const KivoClient&)>;

}  // namespace kivo
