// Preparing the invitation of one e-mail address to what a share of the
// inviter gives access to: the whole vault, one folder of it or one item.
// Nothing is sent here: the caller posts the body it returns (the
// existing-user or the new-user batch).
//
// The folder listing and the single folder read come through
// `InviteFolderReader`, which reads the share's folders
// (kivo/folders/revisions.h) unless a test hands in its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/api/common.h"
#include "kivo/api/folder.h"
#include "kivo/client_fwd.h"
#include "kivo/folders/revisions.h"
#include "kivo/invites/keys.h"

namespace kivo {

struct InviteFolderReader {
  // Every folder revision of the share.
  std::function<boost::asio::awaitable<base::Result<std::vector<api::FolderResponse>>>(const KivoClient&,
                                                                                      std::string share_id)>
      fetch_folder_revisions = kivo::fetch_folder_revisions;
  // The revision of one folder.
  std::function<boost::asio::awaitable<base::Result<api::FolderResponse>>(const KivoClient&, std::string share_id,
                                                                         std::string folder_id)>
      get_folder_revision = kivo::get_folder_revision;
};

inline constexpr std::string_view kFolderAccessRefusal =
    "Trying to share a folder with a share that does not grant access to that folder";
inline constexpr std::string_view kItemAccessRefusal =
    "Trying to share an item with a share that does not grant access to that item";

// Whether `folder_id` is `share_folder_id` or lies below it, walking the
// parent links of `folders` (a later revision of a folder replaces an
// earlier one). A missing folder, the top of the tree, or a folder met a
// second time (a cycle) refuses with `kFolderAccessRefusal`.
base::Result<void> walk_folder_ancestry(const std::vector<api::FolderResponse>& folders, const std::string& folder_id,
                                        const std::string& share_folder_id);

// The share's folders listed, then the walk. Errors: "Error listing
// folders" over the listing's error; the walk's refusal.
boost::asio::awaitable<base::Result<void>> check_folder_access(const KivoClient& client, const InviteFolderReader& folders,
                                                               std::string share_id, std::string folder_id,
                                                               std::string share_folder_id);

// The item's latest revision (highest `Revision`, the last of equals) must
// lie in a folder that passes `check_folder_access`. Errors: "Error getting
// item revisions" over the cause; "Item {} has no revisions";
// `kItemAccessRefusal` for an item outside every folder and in place of
// any error of the folder check.
boost::asio::awaitable<base::Result<void>> check_item_access(const KivoClient& client, const InviteFolderReader& folders,
                                                             std::string share_id, std::string item_id,
                                                             std::string share_folder_id);

// The share, its sharing right, the invitee's keys (none: a new user), the
// inviter's address (the share's), then the target's keys: every share key
// for the vault (neither `item_id` nor `folder_id`), the folder key, or the
// item's keys. The e-mail address is used as given. Errors, in the order
// tested: "Error getting share" over the cause; "Share {} does not have
// sharing permissions"; "Error getting invite user mode" over "Error
// fetching keys for email" over the cause; "Error getting address" over the
// cause; "Share of type item or folder is not allowed to share a vault";
// "Share of type item is not allowed to share a folder"; the folder and item
// access refusals; "Cannot invite to an item and a folder at the same
// time"; "Error getting opened share keys", "Error getting folder", "Error
// opening folder key", "Error getting item key", "Error opening item keys"
// over their causes; "Error creating existing user invite" or "Error
// creating new user invite" over the invite's error.
boost::asio::awaitable<base::Result<InviteRequest>> create_invite(const KivoClient& client, std::string share_id,
                                                                 std::string email, api::ShareRole role,
                                                                 std::optional<std::string> item_id,
                                                                 std::optional<std::string> folder_id,
                                                                 InviteFolderReader folders = {});

}  // namespace kivo
