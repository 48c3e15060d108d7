#include "kivo/account/address.h"

#include "base/json.h"
#include "kivo/api/answer.h"
#include "kivo/cache.h"
#include "kivo/client_access.h"

namespace kivo {

Address addresses_from_response(api::Address address) { return address; }

boost::asio::awaitable<base::Result<std::vector<Address>>> get_addresses(const KivoClient& client) {
  Cache cache = *client_cache(client);
  if (auto cached = co_await cache.get<AddressesEntry>()) co_return std::move(*cached);
  auto response = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/addresses"));
  if (!response) co_return base::fail(std::move(response.error()).context("Error requesting addresses"));
  if (!is_success(response->status)) co_return base::fail("HTTP Status: " + std::to_string(response->status));
  auto parsed = base::json::from_json<api::GetRes>(response->body);
  if (!parsed) co_return base::fail(std::move(parsed.error()).context("Error parsing get addresses response"));
  std::vector<Address> addresses;
  addresses.reserve(parsed->addresses.size());
  for (api::Address& a : parsed->addresses) addresses.push_back(addresses_from_response(std::move(a)));
  co_await cache.insert<AddressesEntry>(addresses);
  co_return addresses;
}

boost::asio::awaitable<base::Result<Address>> get_address(const KivoClient& client, std::string address_id) {
  auto addresses = co_await get_addresses(client);
  if (!addresses) co_return base::fail(std::move(addresses.error()).context("Error retrieving addresses"));
  for (Address& a : *addresses) {
    if (a.id == address_id) co_return std::move(a);
  }
  co_return base::fail("Address not found");
}

}  // namespace kivo
