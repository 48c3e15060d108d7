#include "kivo/invites/accept.h"

#include "base/json.h"
#include "kivo/account/address.h"
#include "kivo/account/keys.h"
#include "kivo/account/org.h"
#include "kivo/account/user_keys.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/client_access.h"
#include "kivo/host/client_features.h"
#include "kivo/invites/keys.h"
#include "kivo/invites/list.h"
#include "kivo/permission/permission.h"
#include "kivo/shares/groups.h"
#include "kivo/shares/list.h"

namespace kivo {

namespace {

base::Bytes public_bytes(const base::SecretBytes& key) {
  const auto s = key.span();
  return base::Bytes(s.begin(), s.end());
}

boost::asio::awaitable<base::Result<base::SecretBytes>> open_one(pgp::PgpProvider& provider, base::Bytes message,
                                                                 const std::vector<base::SecretBytes>& decryption_keys,
                                                                 const std::vector<base::Bytes>& inviter_keys) {
  std::vector<base::SecretBytes> keys;
  for (const base::SecretBytes& k : decryption_keys) keys.push_back(k.clone());
  std::optional<std::string> context{std::string(crypto::kInviteSignatureContext)};
  auto task = provider.pgp_decrypt_and_verify(std::move(message), std::move(keys), inviter_keys, std::move(context));
  auto plain = co_await std::move(task);
  if (!plain) co_return base::fail(std::move(plain.error()).context("Error decrypting invite key"));
  co_return std::move(*plain);
}

// The accept body of re-encrypted keys, in order.
AcceptInviteRequest accept_body(const std::vector<std::pair<base::Bytes, std::uint8_t>>& keys) {
  AcceptInviteRequest body;
  for (const auto& [message, rotation] : keys) body.keys.push_back(InviteKey{base::base64_encode(message), rotation});
  return body;
}

boost::asio::awaitable<base::Result<tavik::HttpReq>> prepare_accept(const KivoClient& client,
                                                                   const PendingInviteEntry& entry) {
  auto inviter_keys = co_await get_public_keys_for_email(client, entry.inviter_email, true);
  if (!inviter_keys) co_return base::fail(std::move(inviter_keys.error()).context("Error getting inviter keys"));
  auto user_keys = co_await get_user_keys(client);
  if (!user_keys) co_return base::fail(std::move(user_keys.error()).context("Error getting user keys"));
  auto addresses = co_await get_addresses(client);
  if (!addresses) co_return base::fail(std::move(addresses.error()).context("Error getting addresses"));
  const Address* invited = nullptr;
  for (const Address& a : *addresses) {
    if (a.email == entry.invited_email) {
      invited = &a;
      break;
    }
  }
  if (invited == nullptr) co_return base::fail("Invited address not found");
  auto address_keys = co_await open_address_keys(client, invited->keys);
  if (!address_keys) co_return base::fail(std::move(address_keys.error()).context("Error opening address keys"));
  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  auto task = reencrypt_invite_keys(*provider, entry.keys, std::move(*user_keys), *address_keys, *inviter_keys);
  auto keys = co_await std::move(task);
  if (!keys) co_return base::fail(std::move(keys.error()).context("Error reencrypting invite keys"));
  auto request = tavik::new_request(tavik::Method::Post, "/kivo/v1/invite/{}", {entry.id});
  if (!request) co_return std::unexpected(std::move(request.error()));
  co_return tavik::set_json_body(std::move(*request), accept_body(*keys));
}

boost::asio::awaitable<base::Result<tavik::HttpReq>> prepare_group_accept(const KivoClient& client,
                                                                         const PendingGroupInviteEntry& group_entry) {
  const PendingInviteEntry& entry = group_entry.entry;
  auto inviter_keys = co_await get_public_keys_for_email(client, entry.inviter_email, true);
  if (!inviter_keys) co_return base::fail(std::move(inviter_keys.error()).context("Error getting inviter keys"));
  auto groups = co_await get_groups(client);
  if (!groups) co_return base::fail(std::move(groups.error()).context("Error getting group address"));
  const Group* group = nullptr;
  for (const Group& g : *groups) {
    if (g.address.email == entry.invited_email) {
      group = &g;
      break;
    }
  }
  if (group == nullptr) co_return base::fail("Invited Group Address not found");
  base::Result<pgp::UnlockedAddressKeys> group_keys;
  if (group_entry.is_group_owner) {
    group_keys = co_await open_address_keys(client, group->address.keys);
    if (!group_keys) co_return base::fail(std::move(group_keys.error()).context("Error opening group address keys for owner"));
  } else {
    group_keys = co_await open_organization_key(client, group->address.keys);
    if (!group_keys) co_return base::fail(std::move(group_keys.error()).context("Error opening group address keys for admin"));
  }
  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  auto task = reencrypt_group_invite_keys(*provider, entry.keys, *group_keys, *inviter_keys);
  auto keys = co_await std::move(task);
  if (!keys) co_return base::fail(std::move(keys.error()).context("Error reencrypting invite keys"));
  auto request = tavik::new_request(tavik::Method::Post, "/kivo/v1/invite/group/{}", {entry.id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating accept group invite request"));
  co_return tavik::set_json_body(std::move(*request), accept_body(*keys));
}

}  // namespace

boost::asio::awaitable<base::Result<std::vector<std::pair<base::Bytes, std::uint8_t>>>> reencrypt_invite_keys(
    pgp::PgpProvider& provider, std::vector<crypto::InviteKeyEntry> invite_keys,
    std::vector<pgp::UnlockedKeyPair> user_keys, const pgp::UnlockedAddressKeys& address_keys,
    const std::vector<base::Bytes>& inviter_keys) {
  if (user_keys.empty()) co_return base::fail("User address key not found");
  const base::SecretBytes private_key = std::move(user_keys.front().private_key);
  const base::Bytes public_key = public_bytes(user_keys.front().public_key);
  user_keys.clear();
  std::vector<base::SecretBytes> decryption_keys;
  for (const auto& [id, key] : address_keys) decryption_keys.push_back(key.private_key.clone());
  std::vector<std::pair<base::Bytes, std::uint8_t>> out;
  out.reserve(invite_keys.size());
  for (crypto::InviteKeyEntry& k : invite_keys) {
    auto plain = co_await open_one(provider, std::move(k.key), decryption_keys, inviter_keys);
    if (!plain) co_return std::unexpected(std::move(plain.error()));
    auto task = provider.pgp_encrypt_and_sign(std::move(*plain), public_key, private_key.clone(), std::nullopt);
    auto message = co_await std::move(task);
    if (!message) co_return base::fail(std::move(message.error()).context("Error encrypting invite key"));
    out.emplace_back(std::move(*message), k.key_rotation);
  }
  co_return out;
}

boost::asio::awaitable<base::Result<std::vector<std::pair<base::Bytes, std::uint8_t>>>> reencrypt_group_invite_keys(
    pgp::PgpProvider& provider, std::vector<crypto::InviteKeyEntry> invite_keys,
    const pgp::UnlockedAddressKeys& group_keys, const std::vector<base::Bytes>& inviter_keys) {
  std::vector<base::Bytes> public_keys;
  std::vector<base::SecretBytes> private_keys;
  for (const auto& [id, key] : group_keys) {
    auto task = provider.pgp_public_key_from_private_key(key.private_key.clone());
    auto public_key = co_await std::move(task);
    if (!public_key) {
      co_return base::fail(std::move(public_key.error()).context("Error getting public key from private key"));
    }
    public_keys.push_back(std::move(*public_key));
    private_keys.push_back(key.private_key.clone());
  }
  std::vector<std::pair<base::Bytes, std::uint8_t>> out;
  out.reserve(invite_keys.size());
  for (crypto::InviteKeyEntry& k : invite_keys) {
    auto plain = co_await open_one(provider, std::move(k.key), private_keys, inviter_keys);
    if (!plain) co_return std::unexpected(std::move(plain.error()));
    if (public_keys.empty()) co_return base::fail("Empty public key list");
    if (private_keys.empty()) co_return base::fail("Empty private key list");
    auto task = provider.pgp_encrypt_and_sign(std::move(*plain), public_keys.front(), private_keys.front().clone(),
                                              std::nullopt);
    auto message = co_await std::move(task);
    if (!message) co_return base::fail(std::move(message.error()).context("Error encrypting group invite key"));
    out.emplace_back(std::move(*message), k.key_rotation);
  }
  co_return out;
}

boost::asio::awaitable<base::Result<void>> accept_invite(const KivoClient& client, std::string invite_id) {
  auto allowed = co_await check_permission(client, PermissionOperation::of(PermissionOperation::Kind::AcceptInvite));
  if (!allowed) co_return allowed;
  auto invites = co_await list_invites(client);
  if (!invites) co_return base::fail(std::move(invites.error()).context("Error getting pending invites"));
  const PendingInviteEntry* entry = nullptr;
  for (const PendingInviteEntry& e : *invites) {
    if (e.id == invite_id) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) co_return base::fail("Invite not found");
  auto request = co_await prepare_accept(client, *entry);
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating accept invite request"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending accept invite request"));
  if (auto checked = check_code_answer(std::move(sent), StatusForm::NumberAndReason); !checked) co_return checked;
  co_await invalidate_share_cache(client);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> reject_invite(const KivoClient& client, std::string invite_id) {
  auto allowed = co_await check_permission(client, PermissionOperation::of(PermissionOperation::Kind::RejectInvite));
  if (!allowed) co_return allowed;
  auto request = tavik::new_request(tavik::Method::Delete, "/kivo/v1/invite/{}", {invite_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error sending reject invite request"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending reject invite request"));
  co_return check_code_answer(std::move(sent), StatusForm::NumberAndReason);
}

boost::asio::awaitable<base::Result<void>> accept_group_invite(const KivoClient& client, std::string invite_id) {
  auto allowed = co_await check_permission(client, PermissionOperation::of(PermissionOperation::Kind::AcceptInvite));
  if (!allowed) co_return allowed;
  auto invites = co_await list_group_invites(client);
  if (!invites) co_return base::fail(std::move(invites.error()).context("Error getting pending group invites"));
  const PendingGroupInviteEntry* entry = nullptr;
  for (const PendingGroupInviteEntry& e : *invites) {
    if (e.entry.id == invite_id) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) co_return base::fail("Group invite not found");
  auto request = co_await prepare_group_accept(client, *entry);
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating accept invite request"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending accept group invite request"));
  if (auto checked = check_code_answer(std::move(sent), StatusForm::NumberAndReason); !checked) co_return checked;
  co_await invalidate_share_cache(client);
  co_return base::Result<void>{};
}

}  // namespace kivo
