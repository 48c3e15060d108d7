#include "kivo/invites/create.h"

#include "base/log.h"
#include "kivo/account/keys.h"
#include "kivo/permission/role.h"
#include "kivo/shares/list.h"
#include "kivo/shares/open_key.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::invite::create";

}  // namespace

boost::asio::awaitable<base::Result<InviteRequest>> create_vault_invite(const KivoClient& client,
                                                                       std::string share_id, std::string email,
                                                                       api::ShareRole role) {
  auto share = co_await get_share(client, share_id);
  if (!share) co_return base::fail(std::move(share.error()).context("Error getting share"));
  if (auto allowed = ensure_share_can_share(*share); !allowed) co_return std::unexpected(std::move(allowed.error()));

  auto invitee_keys = co_await get_public_keys_for_email(client, email, false);
  if (!invitee_keys) {
    co_return base::fail(std::move(invitee_keys.error())
                             .context("Error fetching keys for email")
                             .context("Error getting invite user mode"));
  }
  auto address = co_await get_address(client, share->address_id);
  if (!address) co_return base::fail(std::move(address.error()).context("Error getting address"));
  LOG_DEBUG(kLog, "[create_invite] share [id={}] [address_id={}]", share->share_id, share->address_id);
  LOG_DEBUG(kLog, "[create_invite] user_address [id={}] [email={}]", address->id, address->email);
  LOG_DEBUG(kLog, "[create_invite] address_to_invite: {}", email);

  if (share->target.type != api::TargetType::Vault) {
    co_return base::fail("Share of type item or folder is not allowed to share a vault");
  }
  auto share_keys = co_await open_share_keys(client, share->share_id, false);
  if (!share_keys) co_return base::fail(std::move(share_keys.error()).context("Error getting opened share keys"));
  InviteKeys keys{InviteKeys::Vault{std::move(*share_keys)}};

  if (!invitee_keys->empty()) {
    auto invite = co_await create_existing_user_invite(client, *address, *invitee_keys, std::move(email), role,
                                                       std::move(keys));
    if (!invite) co_return base::fail(std::move(invite.error()).context("Error creating existing user invite"));
    InviteUsersRequest request;
    request.invites.push_back(std::move(*invite));
    co_return InviteRequest{std::move(request)};
  }
  auto invite = co_await create_new_user_invite(client, *address, std::move(email), role, std::move(keys));
  if (!invite) co_return base::fail(std::move(invite.error()).context("Error creating new user invite"));
  InviteNewUsersRequest request;
  request.new_user_invites.push_back(std::move(*invite));
  co_return InviteRequest{std::move(request)};
}

}  // namespace kivo
