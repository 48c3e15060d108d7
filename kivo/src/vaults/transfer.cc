/*
 * Hands a vault to another member. The share is loaded and must be a vault share owned by the
 * caller before the PUT request is built, and the share cache is invalidated after the server
 * accepts.
 */
#include "kivo/vaults/transfer.h"

#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/client_access.h"
#include "kivo/permission/role.h"
#include "kivo/shares/list.h"

namespace kivo {

tavik::HttpReq set_transfer_ownership_body(tavik::HttpReq request, const TransferOwnershipRequest& body) {
  return tavik::set_json_body(std::move(request), body);
}

boost::asio::awaitable<base::Result<void>> transfer_vault_ownership(const KivoClient& client, std::string share_id,
                                                                    std::string member_share_id) {
  auto share = co_await get_share(client, share_id);
  if (!share) co_return std::unexpected(std::move(share.error()));
  // The type is tested before ownership, so a share that is no vault gets the error about its
  // type.
  if (auto vault = ensure_vault_share(*share); !vault) co_return vault;
  if (auto owner = ensure_share_owner(*share); !owner) co_return owner;
  auto request = tavik::new_request(tavik::Method::Put, "/kivo/v1/vault/{}/owner", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error sending transfer ownership request"));
  // The new owner is named by member share id in the body; the path names the vault's share.
  const TransferOwnershipRequest body{std::move(member_share_id)};
  tavik::HttpReq with_body = set_transfer_ownership_body(std::move(*request), body);
  auto sent = co_await send_api_request(client, std::move(with_body));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending transfer ownership request"));
  if (auto code = check_code_answer(std::move(sent), StatusForm::NumberAndReason); !code) co_return code;
  // The cached share still describes the former ownership.
  co_await invalidate_share_cache(client);
  co_return base::Result<void>{};
}

}  // namespace kivo
