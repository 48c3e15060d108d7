/*
 * Deletes the vault behind a share: permission check, DELETE request, then share cache
 * invalidation. A failed step returns early and leaves the cache as it was.
 */
#include "kivo/vaults/delete.h"

#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/permission/permission.h"
#include "kivo/shares/list.h"

namespace kivo {

boost::asio::awaitable<base::Result<void>> delete_vault(const KivoClient& client, std::string share_id) {
  // share_id is passed without a move because the request path below needs it again.
  PermissionOperation operation = PermissionOperation::on_share(PermissionOperation::Kind::DeleteVault, share_id);
  auto allowed = co_await check_permission(client, std::move(operation));
  if (!allowed) co_return allowed;
  // Filling the placeholder yields a Result, so building the path can fail before anything is
  // sent.
  auto request = tavik::new_request(tavik::Method::Delete, "/kivo/v1/vault/{}", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Failed to send delete Vault request"));
  auto response = co_await send_api_request(client, std::move(*request));
  if (!response) co_return base::fail(std::move(response.error()).context("Failed to send delete Vault request"));
  if (!is_success(response->status)) {
    log_api_error_body(*response);
    co_return base::fail("Error in delete Vault request: " +
                         status_text(response->status, StatusForm::NumberAndReason));
  }
  // Without this, later reads could still find the deleted vault's share in the cache.
  co_await invalidate_share_cache(client);
  co_return base::Result<void>{};
}

}  // namespace kivo
