#include "kivo/invites/create.h"

#include <set>
#include <unordered_map>

#include "base/log.h"
#include "kivo/account/address.h"
#include "kivo/account/keys.h"
#include "kivo/folders/folder_key.h"
#include "kivo/item/item_keys.h"
#include "kivo/item/open.h"
#include "kivo/item/revisions.h"
#include "kivo/permission/role.h"
#include "kivo/shares/list.h"
#include "kivo/shares/open_key.h"

namespace kivo {

namespace {

constexpr const char* kLog = "kivo::invite::create";
InviteItemKey invite_item_key(OpenedItemKey key) {
  InviteItemKey out{std::move(key.key), key.key_rotation};
  zeroize_secret_bytes(key);
  return out;
}

boost::asio::awaitable<base::Result<InviteKeys>> folder_keys(const KivoClient& client, const InviteFolderReader& folders,
                                                            const Share& share, std::string folder_id) {
  if (share.target.type == api::TargetType::Item) co_return base::fail("Share of type item is not allowed to share a folder");
  if (share.target.type == api::TargetType::Folder && folder_id != share.target.target_id) {
    auto allowed = co_await check_folder_access(client, folders, share.share_id, folder_id, share.target.target_id);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  }
  auto revision = co_await folders.get_folder_revision(client, share.share_id, folder_id);
  if (!revision) co_return base::fail(std::move(revision.error()).context("Error getting folder"));
  auto key = co_await get_folder_key(client, share.share_id, folder_id, revision->key_rotation);
  if (!key) co_return base::fail(std::move(key.error()).context("Error opening folder key"));
  co_return InviteKeys{InviteKeys::Folder{std::move(folder_id), std::move(*key)}};
}

boost::asio::awaitable<base::Result<InviteKeys>> item_keys(const KivoClient& client, const InviteFolderReader& folders,
                                                          const Share& share, std::string item_id) {
  InviteKeys::Item out{item_id, {}};
  if (share.target.type == api::TargetType::Vault) {
    auto fetched = co_await fetch_item_keys(client, share.share_id, item_id);
    if (!fetched) co_return base::fail(std::move(fetched.error()).context("Error getting item key"));
    auto opened = co_await open_item_keys(client, share.share_id, std::move(*fetched));
    if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening item keys"));
    for (OpenedItemKey& k : *opened) out.item_keys.push_back(invite_item_key(std::move(k)));
    co_return InviteKeys{std::move(out)};
  }
  if (share.target.type == api::TargetType::Item) {
    if (item_id != share.target.target_id) co_return base::fail(std::string(kItemAccessRefusal));
  } else {
    auto allowed = co_await check_item_access(client, folders, share.share_id, item_id, share.target.target_id);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  }
  auto key = co_await fetch_and_open_item_key(client, share.share_id, item_id);
  if (!key) co_return base::fail(std::move(key.error()).context("Error getting item key"));
  out.item_keys.push_back(invite_item_key(std::move(*key)));
  co_return InviteKeys{std::move(out)};
}

}  // namespace

base::Result<void> walk_folder_ancestry(const std::vector<api::FolderResponse>& folders, const std::string& folder_id,
                                        const std::string& share_folder_id) {
  std::unordered_map<std::string, const api::FolderResponse*> by_id;
  for (const api::FolderResponse& f : folders) by_id[f.folder_id] = &f;
  std::set<std::string> seen;
  std::string current = folder_id;
  for (;;) {
    if (current == share_folder_id) return {};
    if (!seen.insert(current).second) return base::fail(std::string(kFolderAccessRefusal));
    auto it = by_id.find(current);
    if (it == by_id.end() || !it->second->parent_folder_id) return base::fail(std::string(kFolderAccessRefusal));
    current = *it->second->parent_folder_id;
  }
}

boost::asio::awaitable<base::Result<void>> check_folder_access(const KivoClient& client, const InviteFolderReader& folders,
                                                               std::string share_id, std::string folder_id,
                                                               std::string share_folder_id) {
  auto listed = co_await folders.fetch_folder_revisions(client, std::move(share_id));
  if (!listed) co_return base::fail(std::move(listed.error()).context("Error listing folders"));
  co_return walk_folder_ancestry(*listed, folder_id, share_folder_id);
}

boost::asio::awaitable<base::Result<void>> check_item_access(const KivoClient& client, const InviteFolderReader& folders,
                                                             std::string share_id, std::string item_id,
                                                             std::string share_folder_id) {
  auto revisions = co_await get_item_revisions(client, share_id, item_id);
  if (!revisions) co_return base::fail(std::move(revisions.error()).context("Error getting item revisions"));
  if (revisions->empty()) co_return base::fail("Item " + item_id + " has no revisions");
  const api::ItemRevision* latest = nullptr;
  for (const api::ItemRevision& r : *revisions) {
    if (latest == nullptr || r.revision >= latest->revision) latest = &r;
  }
  if (!latest->folder_id) co_return base::fail(std::string(kItemAccessRefusal));
  auto allowed = co_await check_folder_access(client, folders, std::move(share_id), *latest->folder_id,
                                              std::move(share_folder_id));
  if (!allowed) co_return base::fail(std::string(kItemAccessRefusal));
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<InviteRequest>> create_invite(const KivoClient& client, std::string share_id,
                                                                 std::string email, api::ShareRole role,
                                                                 std::optional<std::string> item_id,
                                                                 std::optional<std::string> folder_id,
                                                                 InviteFolderReader folders) {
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

  std::optional<InviteKeys> keys;
  if (item_id && folder_id) co_return base::fail("Cannot invite to an item and a folder at the same time");
  if (folder_id) {
    auto got = co_await folder_keys(client, folders, *share, std::move(*folder_id));
    if (!got) co_return std::unexpected(std::move(got.error()));
    keys = std::move(*got);
  } else if (item_id) {
    auto got = co_await item_keys(client, folders, *share, std::move(*item_id));
    if (!got) co_return std::unexpected(std::move(got.error()));
    keys = std::move(*got);
  } else {
    if (share->target.type != api::TargetType::Vault) {
      co_return base::fail("Share of type item or folder is not allowed to share a vault");
    }
    auto share_keys = co_await open_share_keys(client, share->share_id, false);
    if (!share_keys) co_return base::fail(std::move(share_keys.error()).context("Error getting opened share keys"));
    keys = InviteKeys{InviteKeys::Vault{std::move(*share_keys)}};
  }

  if (!invitee_keys->empty()) {
    auto invite = co_await create_existing_user_invite(client, *address, *invitee_keys, std::move(email), role,
                                                       std::move(*keys));
    if (!invite) co_return base::fail(std::move(invite.error()).context("Error creating existing user invite"));
    InviteUsersRequest request;
    request.invites.push_back(std::move(*invite));
    co_return InviteRequest{std::move(request)};
  }
  auto invite = co_await create_new_user_invite(client, *address, std::move(email), role, std::move(*keys));
  if (!invite) co_return base::fail(std::move(invite.error()).context("Error creating new user invite"));
  InviteNewUsersRequest request;
  request.new_user_invites.push_back(std::move(*invite));
  co_return InviteRequest{std::move(request)};
}

}  // namespace kivo
