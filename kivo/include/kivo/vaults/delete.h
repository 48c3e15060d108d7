// Deleting a vault (DELETE /kivo/v1/vault/{share}) with everything in it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "kivo/client_fwd.h"

namespace kivo {

// Checks the permission (its refusal unchanged), sends the deletion and
// drops the cached share and vault lists. Errors: "Failed to send delete
// Vault request" over the cause; "Error in delete Vault request: {}" with
// the status and its reason phrase (the answer's body is only logged).
boost::asio::awaitable<base::Result<void>> delete_vault(const KivoClient& client, std::string share_id);

}  // namespace kivo
