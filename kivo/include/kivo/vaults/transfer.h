// Handing the ownership of a vault to one of its members
// (PUT /kivo/v1/vault/{share}/owner, body {"NewOwnerShareID": <member share>}).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "kivo/client_fwd.h"
#include "tavik/client/request.h"

namespace kivo {

struct TransferOwnershipRequest {
  std::string new_owner_share_id;
  static auto json_record() {
    using namespace base::json;
    return record<TransferOwnershipRequest>("TransferOwnershipRequest",
                                            field("NewOwnerShareID", &TransferOwnershipRequest::new_owner_share_id));
  }
};

// The request with the compact JSON body and its content type.
tavik::HttpReq set_transfer_ownership_body(tavik::HttpReq request, const TransferOwnershipRequest& body);

// Only the owner of a vault share may hand it on; the caches are dropped
// once the service answered with the code 1000. Errors: the share lookup's,
// unchanged; "This operation is only valid for vault shares"; "This
// operation is only valid for owners"; "Error sending transfer ownership
// request" over the cause; the common check of a refused answer; "Error
// parsing response body: {}"; "Invalid result code: {}".
boost::asio::awaitable<base::Result<void>> transfer_vault_ownership(const KivoClient& client, std::string share_id,
                                                                    std::string member_share_id);

}  // namespace kivo
