/*
 * Creates a vault whose content is encrypted before it leaves the client. create_vault checks
 * permission, takes an address, serializes the content and seals it under a fresh random vault
 * key. That key is then encrypted and signed with the first user key, and both sealed values are
 * posted together. A failure at any step ends the call, and the share cache is invalidated once
 * the answer has been parsed.
 */
#include "kivo/vaults/create.h"

#include <openssl/rand.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "kivo/account/address.h"
#include "kivo/account/user_keys.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/host/client_features.h"
#include "kivo/pgp/native.h"
#include "kivo/shares/list.h"
#include "ostrel/kivo_types/content.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::vault::create";
constexpr std::string_view kDescription = "Vault created from Kivo CLI";

// Body of the create request. The strings in json_record are its JSON keys, and create_vault fills
// the members by position, so their order must not change alone.
struct CreateVaultRequest {
  std::string address_id;
  std::string content;
  std::int32_t content_format_version = 1;
  std::string encrypted_vault_key;
  static auto json_record() {
    using namespace base::json;
    using R = CreateVaultRequest;
    return record<R>("CreateVaultRequest", field("AddressID", &R::address_id), field("Content", &R::content),
                     field("ContentFormatVersion", &R::content_format_version),
                     field("EncryptedVaultKey", &R::encrypted_vault_key));
  }
};

}  // namespace

base::Result<VaultContent> build_vault_content(std::string name, std::string description, std::uint8_t display_value_1,
                                               std::uint8_t display_value_2) {
  // The record constructor can refuse its arguments; that error is passed on as it is, and
  // create_vault adds the context.
  auto record = ostrel::kivo_types::new_vault_content_record(std::move(name), std::move(description), display_value_1,
                                                             display_value_2);
  if (!record) return std::unexpected(std::move(record.error()));
  return VaultContent{std::move(record->name), std::move(record->description), record->first_choice,
                      record->second_choice};
}

base::Result<base::SecretBytes> serialize_vault_content(const VaultContent& content) {
  return ostrel::kivo_types::encode_vault_content(
      {content.name, content.description, content.display_value_1, content.display_value_2});
}

// Both reference parameters are used after suspension points, so the caller must keep them alive
// until the awaitable completes.
boost::asio::awaitable<base::Result<api::CreateVaultResponseContent>> create_vault(
    const KivoClient& client, std::string name, const CreateVaultPermissionCheck& check_permission) {
  // Runs before anything is fetched or generated, so a refusal costs no API request made here.
  if (auto allowed = co_await check_permission(client); !allowed) co_return std::unexpected(std::move(allowed.error()));

  auto addresses = co_await get_addresses(client);
  if (!addresses) co_return base::fail(std::move(addresses.error()).context("error getting addresses"));
  // front() below needs at least one element, so an empty list has to end the call here.
  if (addresses->empty()) co_return base::fail("empty address list");
  const std::string address_id = addresses->front().id;

  auto content = build_vault_content(std::move(name), std::string(kDescription), 0, 0);
  if (!content) co_return base::fail(std::move(content.error()).context("Error in vault creation arguments"));
  auto serialized = serialize_vault_content(*content);
  if (!serialized) co_return base::fail(std::move(serialized.error()).context("Error serializing vault content"));

  base::SecretBytes vault_key(kSymmetricKeyLen);
  // RAND_bytes reports success with 1 alone; after another result the buffer must not serve as a
  // key.
  if (RAND_bytes(vault_key.data(), static_cast<int>(vault_key.size())) != 1) {
    co_return base::fail("Error generating vault key");
  }
  // The VaultContent tag must match the one open_vault passes when decrypting. This step also has
  // to come before vault_key is moved into the provider call.
  auto sealed = encrypt_symmetric(serialized->span(), vault_key.span(), EncryptionTagKind::VaultContent);
  if (!sealed) {
    // The cause goes to the log; the caller gets a general message without it.
    LOG_ERROR(kLog, "Error encrypting content: {}", sealed.error().message());
    co_return base::fail("Error encrypting content");
  }

  auto primary = co_await first_user_key(client);
  if (!primary) co_return base::fail(std::move(primary.error()).context("Error getting primary user key"));
  base::Bytes public_key(primary->public_key.span().begin(), primary->public_key.span().end());
  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  // Encrypts the vault key to the user's public key and signs with the private key. vault_key and
  // the private key are moved away, so neither can be used below.
  auto encrypted_key = co_await provider->pgp_encrypt_and_sign(std::move(vault_key), std::move(public_key),
                                                               std::move(primary->private_key), std::nullopt);
  if (!encrypted_key) {
    co_return base::fail(std::move(encrypted_key.error()).context("Error encrypting and signing vault key"));
  }

  // The sealed content and key are binary, hence base64 for the JSON strings. The 1 is
  // content_format_version.
  CreateVaultRequest body{address_id, base::base64_encode(*sealed), 1, base::base64_encode(*encrypted_key)};
  tavik::HttpReq request = tavik::set_json_body(tavik::new_request(tavik::Method::Post, "/kivo/v1/vault"), body);
  auto response = co_await send_api_request(client, std::move(request));
  if (!response) co_return base::fail(std::move(response.error()).context("Failed to send create Vault request"));
  if (!is_success(response->status)) {
    log_api_error_body(*response);
    co_return base::fail("Failed to create Vault request: " + status_text(response->status, StatusForm::NumberAndReason));
  }
  auto parsed = base::json::from_json<api::CreateVaultResponse>(response->body);
  if (!parsed) co_return base::fail(std::move(parsed.error()).context("Failed to parse vault response"));
  // The cached shares predate the new vault, so they are dropped before the new share is returned.
  co_await invalidate_share_cache(client);
  co_return std::move(parsed->share);
}

}  // namespace kivo
