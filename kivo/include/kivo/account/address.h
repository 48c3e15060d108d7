// The account's addresses (GET /addresses, cached per client) and the
// unlocking of one address's keys with the user keys.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/api/key.h"
#include "kivo/client_fwd.h"
#include "kivo/pgp/account.h"

namespace kivo {

// The library's address record: the service's, field for field.
using Address = api::Address;

// The cache entry of the address list.
struct AddressesEntry {
  using Value = std::vector<Address>;
};

// The service record taken over field for field.
Address addresses_from_response(api::Address address);

// The cached list, else fetched once and cached. Errors: "Error requesting
// addresses" over the sender's error; "HTTP Status: {}" with the bare number;
// "Error parsing get addresses response" over the JSON error.
boost::asio::awaitable<base::Result<std::vector<Address>>> get_addresses(const KivoClient& client);

// The first address whose ID equals `address_id` byte for byte. Errors:
// "Error retrieving addresses" over the cause; "Address not found".
boost::asio::awaitable<base::Result<Address>> get_address(const KivoClient& client, std::string address_id);

// The keys of one address unlocked through their tokens and signatures.
// Errors: "Error getting user keys", "Error opening address keys" (each over
// the cause).
boost::asio::awaitable<base::Result<pgp::UnlockedAddressKeys>> open_address_keys(const KivoClient& client,
                                                                                 std::vector<api::Key> keys);

}  // namespace kivo
