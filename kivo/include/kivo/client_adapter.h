// The core client object as the core library's operations take it: its
// cache, features and account type, with a request sender that goes through
// the client's `send_api_request`. The context shares the client's cache.
#pragma once

#include <memory>

#include "kivo/client.h"
#include "kivo/client_context.h"

namespace kivo {

ClientContext client_context(std::shared_ptr<KivoClient> client);

}  // namespace kivo
