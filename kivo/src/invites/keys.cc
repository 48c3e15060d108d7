#include "kivo/invites/keys.h"

#include "base/encoding.h"
#include "base/log.h"
#include "kivo/client_access.h"
#include "kivo/host/client_features.h"
#include "kivo/shares/open_key.h"

namespace kivo {

namespace {

struct TargetFields {
  std::uint8_t target_type = 1;
  std::optional<std::string> item_id;
  std::optional<std::string> folder_id;
};

TargetFields target_fields(const InviteKeys& keys) {
  if (const auto* item = std::get_if<InviteKeys::Item>(&keys.value)) return {2, item->item_id, std::nullopt};
  if (const auto* folder = std::get_if<InviteKeys::Folder>(&keys.value)) return {3, std::nullopt, folder->folder_id};
  return {1, std::nullopt, std::nullopt};
}

// The pairs to encrypt; every source key is wiped.
std::vector<RawInviteKey> raw_keys(InviteKeys& keys) {
  std::vector<RawInviteKey> out;
  if (auto* vault = std::get_if<InviteKeys::Vault>(&keys.value)) {
    for (ShareKey& k : vault->share_keys) {
      out.push_back(RawInviteKey{k.key.clone(), k.key_rotation});
      zeroize_key_buffer(k);
    }
  } else if (auto* item = std::get_if<InviteKeys::Item>(&keys.value)) {
    for (InviteItemKey& k : item->item_keys) out.push_back(RawInviteKey{std::move(k.key), k.key_rotation});
  } else if (auto* folder = std::get_if<InviteKeys::Folder>(&keys.value)) {
    out.push_back(RawInviteKey{folder->folder_key.key.clone(), folder->folder_key.key_rotation});
    zeroize_key_buffer(folder->folder_key);
  }
  return out;
}

// The target's latest key (of equal rotations, the later one), copied.
base::Result<base::SecretBytes> latest_key(const InviteKeys& keys) {
  if (const auto* vault = std::get_if<InviteKeys::Vault>(&keys.value)) {
    auto newest = newest_share_key(vault->share_keys);
    if (!newest) return base::fail("No share keys found");
    return (*newest)->key.clone();
  }
  if (const auto* item = std::get_if<InviteKeys::Item>(&keys.value)) {
    const InviteItemKey* latest = nullptr;
    for (const InviteItemKey& k : item->item_keys) {
      if (latest == nullptr || k.key_rotation >= latest->key_rotation) latest = &k;
    }
    if (latest == nullptr) return base::fail(base::Error("Could not get latest item key").context("Error getting latest item key"));
    return latest->key.clone();
  }
  return std::get<InviteKeys::Folder>(keys.value).folder_key.key.clone();
}

}  // namespace

std::uint8_t invite_target_type(const InviteKeys& keys) { return target_fields(keys).target_type; }

boost::asio::awaitable<base::Result<std::vector<std::pair<base::Bytes, std::uint8_t>>>> encrypt_invite_keys(
    pgp::PgpProvider& provider, std::vector<RawInviteKey> keys, const std::vector<base::Bytes>& invited_keys,
    const pgp::UnlockedAddressKeys& address_keys) {
  if (address_keys.empty()) co_return base::fail("User address key not found");
  if (invited_keys.empty()) co_return base::fail("Empty list of invited_keys");
  const pgp::UnlockedAddressKey& signing = address_keys.begin()->second;
  LOG_DEBUG("kivo::crypto::encrypt_invite_keys", "[create_invite] signing_key: {}", signing.key_id);
  std::vector<std::pair<base::Bytes, std::uint8_t>> out;
  for (RawInviteKey& k : keys) {
    auto task = provider.pgp_encrypt_and_sign(std::move(k.key), invited_keys.front(), signing.private_key.clone(),
                                              std::string(crypto::kInviteSignatureContext));
    auto message = co_await std::move(task);
    if (!message) co_return base::fail(std::move(message.error()).context("Error encrypting invite key"));
    out.emplace_back(std::move(*message), k.key_rotation);
  }
  co_return out;
}

boost::asio::awaitable<base::Result<ExistingUserInvite>> create_existing_user_invite(
    const KivoClient& client, const Address& inviter_address, const std::vector<base::Bytes>& invited_keys,
    std::string email, const api::ShareRole& role, InviteKeys keys) {
  const TargetFields target = target_fields(keys);
  auto fail = [](base::Error e) { return base::fail(std::move(e).context("Error encrypting share keys for invited user")); };
  auto address_keys = co_await open_address_keys(client, inviter_address.keys);
  if (!address_keys) co_return fail(std::move(address_keys.error()).context("Error opening address keys"));
  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  auto encrypted = co_await encrypt_invite_keys(*provider, raw_keys(keys), invited_keys, *address_keys);
  if (!encrypted) co_return fail(std::move(encrypted.error()).context("Error encrypting invite keys"));
  ExistingUserInvite invite;
  for (auto& [message, rotation] : *encrypted) invite.keys.push_back(InviteKey{base::base64_encode(message), rotation});
  invite.email = std::move(email);
  invite.target_type = target.target_type;
  invite.share_role_id = role.share_role_id();
  invite.item_id = target.item_id;
  invite.folder_id = target.folder_id;
  co_return invite;
}

boost::asio::awaitable<base::Result<NewUserInvite>> create_new_user_invite(const KivoClient& client,
                                                                           const Address& inviter_address,
                                                                           std::string email,
                                                                           const api::ShareRole& role,
                                                                           InviteKeys keys) {
  const TargetFields target = target_fields(keys);
  auto key = latest_key(keys);
  if (!key) co_return std::unexpected(std::move(key.error()));
  base::SecretBytes body = base::SecretBytes::from_string(email);
  const std::uint8_t bar = '|';
  body.append(std::span(&bar, 1));
  body.append(key->span());

  auto address_keys = co_await open_address_keys(client, inviter_address.keys);
  if (!address_keys) co_return base::fail(std::move(address_keys.error()).context("Error opening address keys"));
  if (address_keys->empty()) co_return base::fail("No address keys available");
  std::shared_ptr<pgp::PgpProvider> provider = co_await client_features(client)->pgp_provider();
  auto task = provider->pgp_sign(std::move(body), address_keys->begin()->second.private_key.clone());
  auto signature = co_await std::move(task);
  if (!signature) co_return base::fail(std::move(signature.error()).context("Error signing new user invite body"));
  NewUserInvite invite;
  invite.email = std::move(email);
  invite.target_type = target.target_type;
  invite.signature = base::base64_encode(*signature);
  invite.share_role_id = role.share_role_id();
  invite.item_id = target.item_id;
  invite.folder_id = target.folder_id;
  co_return invite;
}

}  // namespace kivo
