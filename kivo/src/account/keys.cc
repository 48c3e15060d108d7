#include "kivo/account/keys.h"

#include "base/json.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/client_access.h"
#include "kivo/host/client_features.h"
#include "kivo/pgp/native.h"

namespace kivo {

std::vector<api::PublicAddressKeyResponse> order_primary_key_first(std::vector<api::PublicAddressKeyResponse> keys) {
  api::order_primary_first(keys);
  return keys;
}

boost::asio::awaitable<base::Result<std::vector<base::Bytes>>> get_public_keys_for_email(const KivoClient& client,
                                                                                        std::string email,
                                                                                        bool internal_only) {
  tavik::HttpReq request = tavik::new_request(tavik::Method::Get, "/core/v4/keys/all");
  request = tavik::add_request_params(std::move(request), "Email", email);
  request = tavik::add_request_params(std::move(request), "InternalOnly", internal_only ? "1" : "0");
  auto response = co_await send_api_request(client, std::move(request));
  if (!response) co_return base::fail(std::move(response.error()).context("Error sending get keys request"));

  if (response->status == 422) {
    auto code = base::json::from_json<api::CodeResponse>(response->body);
    if (!code) co_return base::fail(std::move(code.error()).context("Error parsing response"));
    if (code->code == kNoKeysForAddressCode) co_return std::vector<base::Bytes>{};
    co_return base::fail("Error fetching keys for address");
  }

  auto parsed = check_api_response<api::ActivePublicKeysResponse>(std::move(response), StatusForm::NumberAndReason);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  std::vector<api::PublicAddressKeyResponse> keys = order_primary_key_first(std::move(parsed->address.keys));
  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  std::vector<base::Bytes> out;
  out.reserve(keys.size());
  for (const api::PublicAddressKeyResponse& key : keys) {
    auto bytes = co_await provider->pgp_unarmor(base::Bytes(key.public_key.begin(), key.public_key.end()));
    if (!bytes) co_return base::fail(std::move(bytes.error()).context("Error unarmoring public key"));
    out.push_back(std::move(*bytes));
  }
  co_return out;
}

}  // namespace kivo
