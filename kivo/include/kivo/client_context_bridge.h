// The key-chain view of a core client object.
//
// The account-key code works on a `ClientContext`, which knows nothing of the
// transport. `make_client_context` gives the context of a `KivoClient`: the
// same session kind, cache and local services, and a sender that turns each
// `ApiRequest` into a request of the session layer and sends it through the
// client's `send_api_request` (so a vanished session is handled as there).
#pragma once

#include "kivo/client.h"
#include "kivo/client_context.h"
#include "tavik/client/request.h"

namespace kivo {

// The context shares the client's cache and features; its sender keeps its
// own copy of the client, so the context may outlive the caller's reference.
ClientContext make_client_context(const KivoClient& client);

// The session layer's request for a key-chain request: the path split into
// its segments, the query pairs in order, no body.
tavik::HttpReq to_http_request(const ApiRequest& request);

}  // namespace kivo
