#include "kivo/invites/list.h"

#include "base/log.h"
#include "kivo/account/address.h"
#include "kivo/account/keys.h"
#include "kivo/account/org.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/host/client_features.h"
#include "kivo/permission/permission.h"
#include "kivo/shares/groups.h"
#include "kivo/shares/vault.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::invite::list";

base::Result<std::vector<crypto::InviteKeyEntry>> decode_invite_keys(const std::vector<api::InviteKeyResponse>& keys) {
  std::vector<crypto::InviteKeyEntry> out;
  out.reserve(keys.size());
  for (const api::InviteKeyResponse& k : keys) {
    auto bytes = decode_base64(k.key);
    if (!bytes) return std::unexpected(std::move(bytes.error()).context("Error decoding invite key"));
    out.push_back({std::move(*bytes), k.key_rotation});
  }
  return out;
}

// The opened key of the preview's rotation (the first of several).
base::Result<base::SecretBytes> key_of_rotation(std::vector<crypto::OpenedInviteKey> opened, std::uint8_t rotation) {
  for (crypto::OpenedInviteKey& k : opened) {
    if (k.key_rotation == rotation) return std::move(k.key);
  }
  return base::fail("Missing key rotation");
}

// The invite keys opened with the given address keys and checked against
// the inviter's keys.
boost::asio::awaitable<base::Result<std::vector<crypto::OpenedInviteKey>>> open_with(
    const KivoClient& client, std::vector<base::Bytes> inviter_keys, pgp::UnlockedAddressKeys address_keys,
    const std::vector<api::InviteKeyResponse>& keys) {
  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  auto decoded = decode_invite_keys(keys);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  auto task = crypto::open_invite_key(std::move(inviter_keys), std::move(provider), std::move(address_keys),
                                      std::move(*decoded));
  auto opened = co_await std::move(task);
  if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening invite keys"));
  co_return std::move(*opened);
}

boost::asio::awaitable<base::Result<std::vector<crypto::OpenedInviteKey>>> open_pending_invite_keys(
    const KivoClient& client, const std::string& invited_email, const std::string& inviter_email,
    const std::vector<api::InviteKeyResponse>& keys) {
  LOG_DEBUG(kLog, "[list_invites] Fetching inviter keys [{}]", inviter_email);
  auto inviter_keys = co_await get_public_keys_for_email(client, inviter_email, true);
  if (!inviter_keys) co_return base::fail(std::move(inviter_keys.error()).context("Error getting keys for inviter"));
  LOG_DEBUG(kLog, "[list_invites] Fetched {} keys for inviter", inviter_keys->size());
  auto addresses = co_await get_addresses(client);
  if (!addresses) co_return base::fail(std::move(addresses.error()).context("Error getting addresses"));
  const Address* invited = nullptr;
  for (const Address& a : *addresses) {
    if (a.email == invited_email) {
      invited = &a;
      break;
    }
  }
  if (invited == nullptr) co_return base::fail("Missing invite address");
  auto address_keys = co_await open_address_keys(client, invited->keys);
  if (!address_keys) co_return base::fail(std::move(address_keys.error()).context("Error opening address keys"));
  LOG_DEBUG(kLog, "[list_invites] Get {} keys for invited address", address_keys->size());
  co_return co_await open_with(client, std::move(*inviter_keys), std::move(*address_keys), keys);
}

boost::asio::awaitable<base::Result<std::vector<crypto::OpenedInviteKey>>> open_group_invite_keys(
    const KivoClient& client, const api::GroupInviteContent& invite) {
  auto inviter_keys = co_await get_public_keys_for_email(client, invite.inviter_email, true);
  if (!inviter_keys) co_return base::fail(std::move(inviter_keys.error()).context("Error getting keys for inviter"));
  auto groups = co_await get_groups(client);
  if (!groups) co_return base::fail(std::move(groups.error()).context("Error getting group addresses"));
  const Group* group = nullptr;
  for (const Group& g : *groups) {
    if (g.id == invite.invited_group_id && g.address.email == invite.invited_email) {
      group = &g;
      break;
    }
  }
  if (group == nullptr) co_return base::fail("Missing invited group address");
  base::Result<pgp::UnlockedAddressKeys> address_keys;
  if (invite.is_group_owner) {
    address_keys = co_await open_address_keys(client, group->address.keys);
    if (!address_keys) {
      co_return base::fail(std::move(address_keys.error()).context("Error opening address keys for group owner"));
    }
  } else {
    address_keys = co_await open_organization_key(client, group->address.keys);
    if (!address_keys) {
      co_return base::fail(std::move(address_keys.error()).context("Error opening address keys for group admin"));
    }
  }
  co_return co_await open_with(client, std::move(*inviter_keys), std::move(*address_keys), invite.keys);
}

// The parts of an entry that every invite has: decoded keys and target type.
base::Result<PendingInviteEntry> entry_of(std::string token, std::string target_id, std::string inviter_email,
                                          std::string invited_email, std::optional<InviteVaultPreview> vault,
                                          std::uint8_t target_type, std::uint8_t reminders_sent,
                                          const std::vector<api::InviteKeyResponse>& keys) {
  auto decoded = decode_invite_keys(keys);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto type = api::target_type_from_code(target_type);
  if (!type) return std::unexpected(std::move(type.error()));
  PendingInviteEntry e;
  e.id = token;
  e.token = std::move(token);
  e.target_id = std::move(target_id);
  e.inviter_email = std::move(inviter_email);
  e.invited_email = std::move(invited_email);
  e.vault = std::move(vault);
  e.target_type = *type;
  e.reminders_sent = reminders_sent;
  e.keys = std::move(*decoded);
  return e;
}

base::Result<InviteVaultPreview> preview_of(base::Result<std::vector<crypto::OpenedInviteKey>> opened,
                                            const api::PendingInviteVaultData& data) {
  if (!opened) return base::fail(std::move(opened.error()).context("Error opening invite keys").context("Error opening vault data"));
  auto key = key_of_rotation(std::move(*opened), data.content_key_rotation);
  if (!key) return base::fail(std::move(key.error()).context("Error opening vault data"));
  auto content = decrypt_invite_vault_data(std::move(*key), data);
  if (!content) return base::fail(std::move(content.error()).context("Error opening vault data"));
  return InviteVaultPreview{std::move(*content), data.member_count, data.item_count};
}

boost::asio::awaitable<base::Result<PendingInviteEntry>> open_pending_invite(const KivoClient& client,
                                                                            api::PendingInvite invite) {
  std::optional<InviteVaultPreview> vault;
  if (invite.vault_data) {
    auto opened = co_await open_pending_invite_keys(client, invite.invited_email, invite.inviter_email, invite.keys);
    auto preview = preview_of(std::move(opened), *invite.vault_data);
    if (!preview) co_return std::unexpected(std::move(preview.error()));
    vault = std::move(*preview);
  }
  co_return entry_of(std::move(invite.invite_token), std::move(invite.target_id), std::move(invite.inviter_email),
                     std::move(invite.invited_email), std::move(vault), invite.target_type, invite.reminders_sent,
                     invite.keys);
}

boost::asio::awaitable<base::Result<PendingGroupInviteEntry>> open_group_invite(const KivoClient& client,
                                                                               api::GroupInviteContent invite) {
  std::optional<InviteVaultPreview> vault;
  if (invite.vault_data) {
    auto opened = co_await open_group_invite_keys(client, invite);
    auto preview = preview_of(std::move(opened), *invite.vault_data);
    if (!preview) co_return std::unexpected(std::move(preview.error()));
    vault = std::move(*preview);
  }
  auto entry = entry_of(std::move(invite.invite_token), "", std::move(invite.inviter_email),
                        std::move(invite.invited_email), std::move(vault), invite.target_type,
                        invite.reminders_sent, invite.keys);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  co_return PendingGroupInviteEntry{std::move(*entry), invite.is_group_owner};
}

}  // namespace

base::Result<VaultContent> decrypt_invite_vault_data(base::SecretBytes key, const api::PendingInviteVaultData& data) {
  const base::SecretBytes wiped_on_return = std::move(key);
  auto blob = decode_base64(data.content);
  if (!blob) return base::fail(std::move(blob.error()).context("Error decoding vault_data invite content"));
  auto plain = decrypt_symmetric(*blob, wiped_on_return.span(), EncryptionTag(EncryptionTagKind::VaultContent));
  if (!plain) {
    LOG_ERROR(kLog, "Error decrypting vault data from invite: {}", plain.error().message());
    return base::fail("Error decrypting vault data invite");
  }
  auto content = decode_vault_content(plain->span());
  if (!content) return base::fail(std::move(content.error()).context("Error deserializing vault data"));
  return std::move(*content);
}

boost::asio::awaitable<base::Result<std::vector<PendingInviteEntry>>> list_invites(const KivoClient& client) {
  auto allowed = co_await check_permission(client, PermissionOperation::of(PermissionOperation::Kind::ListInvites));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto sent = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/kivo/v1/invite"));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching invites"));
  auto answer = check_api_response<api::GetPendingInvitesResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<PendingInviteEntry> out;
  std::size_t failed = 0;
  for (api::PendingInvite& invite : answer->invites) {
    LOG_DEBUG(kLog, "[list_invites] invite [{}] | inviter_email [{}] | invited_email: [{}]", invite.invite_token,
              invite.inviter_email, invite.invited_email);
    auto entry = co_await open_pending_invite(client, std::move(invite));
    if (!entry) {
      LOG_WARN(kLog, "Error opening invite: {}", entry.error().message());
      ++failed;
      continue;
    }
    out.push_back(std::move(*entry));
  }
  if (failed > 0) LOG_ERROR(kLog, "Failed to open {} invites", failed);
  co_return out;
}

boost::asio::awaitable<base::Result<std::vector<PendingGroupInviteEntry>>> list_group_invites(
    const KivoClient& client) {
  auto allowed = co_await check_permission(client, PermissionOperation::of(PermissionOperation::Kind::ListInvites));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto sent = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "/kivo/v1/invite/group"));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching group invites"));
  auto answer = check_api_response<api::GetGroupInvitesResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::vector<PendingGroupInviteEntry> out;
  for (api::GroupInviteContent& invite : answer->invites.invites) {
    auto entry = co_await open_group_invite(client, std::move(invite));
    if (!entry) co_return base::fail(std::move(entry.error()).context("Error opening group invite"));
    out.push_back(std::move(*entry));
  }
  co_return out;
}

}  // namespace kivo
