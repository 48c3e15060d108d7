// The active public keys of an e-mail address (GET /core/v4/keys/all), in
// binary form, the address's primary key first. Nothing is cached.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "kivo/api/key.h"
#include "kivo/client_fwd.h"

namespace kivo {

// The response code of a 422 answer that means "no keys for this address".
inline constexpr std::uint32_t kNoKeysForAddressCode = 33102;

// The query is "Email" (unchanged) then "InternalOnly" ("1" or "0").
// Errors: "Error sending get keys request" over the sender's error; for 422,
// "Error parsing response" over the JSON error or "Error fetching keys for
// address" (33102 gives an empty list instead); the common check for other
// failed statuses; "Error parsing response body: {}"; "Error unarmoring
// public key" over the provider's error.
boost::asio::awaitable<base::Result<std::vector<base::Bytes>>> get_public_keys_for_email(const KivoClient& client,
                                                                                        std::string email,
                                                                                        bool internal_only);

// The first key marked primary moved to the front, the others in the order
// received; no primary key leaves the list as it is.
std::vector<api::PublicAddressKeyResponse> order_primary_key_first(std::vector<api::PublicAddressKeyResponse> keys);

}  // namespace kivo
