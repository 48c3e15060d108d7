/*
 * Renames a vault by decrypting its stored content, changing the name inside it and sealing the
 * result under the newest share key. build_update_vault_request does that work and returns the
 * request body; update_vault checks permission first, sends the body and then invalidates the
 * share cache.
 */
#include "kivo/vaults/update.h"

#include "base/encoding.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/permission/permission.h"
#include "kivo/shares/keys.h"
#include "kivo/shares/list.h"
#include "kivo/shares/open_key.h"
#include "kivo/vaults/list.h"
#include "ostrel/kivo_types/content.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::vault::update";

}  // namespace

// Does not check permission itself; update_vault does so before calling it.
boost::asio::awaitable<base::Result<api::UpdateVaultRequest>> build_update_vault_request(
    const KivoClient& client, std::string share_id, std::string name) {
  auto share = co_await get_share(client, share_id);
  if (!share) co_return base::fail(std::move(share.error()).context("Error getting share"));
  if (share->target.type != api::TargetType::Vault) co_return base::fail("Only Vault shares can be updated");
  if (!share->content) co_return base::fail("Share should have vault content");

  // Two keys are involved: the one the content was sealed with, for reading, and the newest, for
  // writing. Content of rotation 2 in a share whose newest key is 4 is opened with 2 and sent back
  // sealed under 4.
  auto content_key =
      co_await open_share_key_for_rotation(client, share->share_id, share->content->content_key_rotation);
  if (!content_key) co_return base::fail(std::move(content_key.error()).context("Failed to get opened share key"));
  auto plain = decrypt_symmetric(share->content->content, content_key->key.span(), EncryptionTagKind::VaultContent);
  // The old key is no longer needed, whatever the outcome, so it is wiped before the check.
  zeroize_key_buffer(*content_key);
  if (!plain) {
    LOG_ERROR(kLog, "Error decrypting share content for share {}: {}", share->share_id, plain.error().message());
    co_return base::fail("Error decrypting share content for vault");
  }
  // The decoded value is discarded; this step stops content that does not parse from being renamed
  // and uploaded.
  if (auto decoded = decode_vault_content(plain->span()); !decoded) {
    co_return base::fail(std::move(decoded.error()).context("Error parsing vault content"));
  }
  // The stored message is renamed in place, so that what this client does
  // not know of it survives the rename.
  auto serialized = ostrel::kivo_types::rename_vault_content(plain->span(), name);
  if (!serialized) co_return base::fail(std::move(serialized.error()).context("Error serializing vault content"));

  // Error texts for the stages of opening the newest key, which is why its error is returned below
  // without further context.
  const NewestShareKeyContexts contexts{"Error getting share keys", "Error getting latest vault encryption key",
                                        "Failed to open encryption key"};
  auto key = co_await open_newest_share_key(client, share->share_id, contexts);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // Kept apart from the key because the buffer is wiped before the request is assembled.
  const std::uint8_t latest = key->key_rotation;
  // Uses the same tag as the decryption above, which readers such as open_vault also expect.
  auto sealed = encrypt_symmetric(serialized->span(), key->key.span(), EncryptionTagKind::VaultContent);
  zeroize_key_buffer(*key);
  if (!sealed) {
    LOG_ERROR(kLog, "Error encrypting vault: {}", sealed.error().message());
    co_return base::fail("Error encrypting vault");
  }
  // The rotation must be that of the key just used, or readers would pick a key that does not open
  // the content. The 1 stands in the same format-version position that vault creation fills with
  // 1.
  co_return api::UpdateVaultRequest{base::base64_encode(*sealed), 1, latest};
}

boost::asio::awaitable<base::Result<void>> update_vault(const KivoClient& client, std::string share_id,
                                                        std::string name) {
  PermissionOperation operation = PermissionOperation::on_share(PermissionOperation::Kind::UpdateVault, share_id);
  auto allowed = co_await check_permission(client, std::move(operation));
  if (!allowed) co_return allowed;
  // Fetches and decrypts, so it runs after the permission check has passed.
  auto body = co_await build_update_vault_request(client, share_id, std::move(name));
  if (!body) co_return base::fail(std::move(body.error()).context("Failed to create Update Vault request"));
  auto request = tavik::new_request(tavik::Method::Put, "/kivo/v1/vault/{}", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Failed to update Vault request"));
  tavik::HttpReq with_body = tavik::set_json_body(std::move(*request), *body);
  auto response = co_await send_api_request(client, std::move(with_body));
  if (!response) co_return base::fail(std::move(response.error()).context("Failed to send create Vault request"));
  if (!is_success(response->status)) {
    log_api_error_body(*response);
    co_return base::fail("Failed to create Vault request: " + status_text(response->status, StatusForm::NumberAndReason));
  }
  // The cached share holds the content with the old name.
  co_await invalidate_share_cache(client);
  co_return base::Result<void>{};
}

}  // namespace kivo
