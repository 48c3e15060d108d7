#include "kivo/events/agent_report.h"

#include "base/encoding.h"
#include "base/log.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/permission/role.h"
#include "kivo/shares/list.h"
#include "kivo/vaults/list.h"
#include "ostrel/kivo_types/content.h"
#include "tavik/client/request.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::monitor";
constexpr const char* kSendFailed = "Error sending monitor action";

// The vault's name for a vault share; nothing for an item share.
boost::asio::awaitable<base::Result<std::optional<std::string>>> vault_name_of(
    const KivoClient& client, const Share& share) {
  if (share.target.type != api::TargetType::Vault) co_return std::optional<std::string>{};
  if (auto ok = ensure_vault_share(share); !ok) co_return std::unexpected(std::move(ok.error()));
  auto vault = co_await open_vault(client, share);
  if (!vault) co_return base::fail(std::move(vault.error()).context("Error opening share content"));
  co_return std::optional<std::string>(std::move(vault->name));
}

}  // namespace

base::Result<std::string> seal_action_payload(std::string_view reason, std::optional<std::string_view> vault_name,
                                              std::optional<std::string_view> item_name,
                                              const base::SecretBytes& token_key) {
  ostrel::kivo_types::ActionPayloadRecord record;
  record.reason = std::string(reason);
  record.vault_name = std::string(vault_name.value_or(kUnknownVault));
  record.item_name = std::string(item_name.value_or(kUnknownItem));
  auto encoded = ostrel::kivo_types::encode_action_payload(record);
  // The record's copies hold the names; wipe them before anything returns.
  (void)base::SecretString::take(std::move(record.reason));
  (void)base::SecretString::take(std::move(record.vault_name));
  (void)base::SecretString::take(std::move(record.item_name));
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto sealed = encrypt_symmetric(encoded->span(), token_key.span(), EncryptionTagKind::Payload);
  if (!sealed) {
    LOG_ERROR(kLog, "Error encrypting action payload: {}", sealed.error().message());
    return base::fail("Error encrypting action payload");
  }
  return base::base64_encode(*sealed);
}

boost::asio::awaitable<base::Result<void>> report_agent_action(const KivoClient& client, AgentActionReport report) {
  auto share = co_await get_share(client, report.share_id);
  if (!share) co_return std::unexpected(std::move(share.error()));
  auto vault_name = co_await vault_name_of(client, *share);
  if (!vault_name) co_return std::unexpected(std::move(vault_name.error()));

  auto token_key = co_await client_token_key(client);
  if (!token_key) co_return base::fail(std::move(token_key.error()).context("Error getting local key"));
  std::optional<std::string_view> item_name;
  if (report.item_name) item_name = report.item_name->view();
  auto payload = seal_action_payload(report.reason.view(),
                                     *vault_name ? std::optional<std::string_view>(**vault_name) : std::nullopt,
                                     item_name, *token_key);
  if (!payload) co_return std::unexpected(std::move(payload.error()));

  api::PatMonitorCreateApiRequest body;
  body.records.push_back(api::PatMonitorCreateApiRecord{share->vault_id, std::move(report.object_id),
                                                        static_cast<std::uint64_t>(report.action),
                                                        std::move(*payload)});
  auto request = tavik::set_json_body(tavik::new_request(tavik::Method::Post, "/kivo/v1/pat/monitor"), body);
  auto sent = co_await send_api_request(client, std::move(request));
  if (!sent) {
    co_return base::fail(std::move(sent.error()).context("Error sending action payload request").context(kSendFailed));
  }
  auto answer = check_code_answer(std::move(sent), StatusForm::Number);
  if (!answer) co_return base::fail(std::move(answer.error()).context(kSendFailed));
  co_return base::Result<void>{};
}

}  // namespace kivo
