// The client's own check before a write, a share, an invite action or a
// group listing: may the current session do it?
//
// The check sends nothing of its own. It reads the user-access record, the
// share through which the operation goes (its target kind and effective
// permission bits), the organization record and, for the personal-vault
// rule, the share list; each comes from its own cache or storage first.
// Every refusal is one error whose text is the whole message, with no cause.
// The service remains the authority: this only stops a request that it
// would refuse anyway, with a clearer message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kivo/client_fwd.h"

namespace kivo {

// What the caller is about to do, with the identifiers the check needs.
struct PermissionOperation {
  enum class Kind : std::uint8_t {
    CreateVault,
    UpdateVault,
    DeleteVault,
    UpdateItem,
    DeleteItem,
    CreateItem,
    CreateAlias,
    CreateIdentity,
    CreateCreditCard,
    CreateCustomItem,
    CreateWifi,
    CreateFolder,
    UpdateFolder,
    DeleteFolder,
    ShareTarget,
    ListGroups,
    AcceptInvite,
    RejectInvite,
    ListInvites,
  };
  Kind kind = Kind::CreateVault;
  std::string share_id;   // every operation through a share
  std::string item_id;    // UpdateItem, DeleteItem
  std::string folder_id;  // UpdateFolder, DeleteFolder: carried, not examined

  static PermissionOperation of(Kind kind) { return {kind, {}, {}, {}}; }
  static PermissionOperation on_share(Kind kind, std::string share_id) { return {kind, std::move(share_id), {}, {}}; }
  static PermissionOperation on_item(Kind kind, std::string share_id, std::string item_id) {
    return {kind, std::move(share_id), std::move(item_id), {}};
  }
  static PermissionOperation on_folder(Kind kind, std::string share_id, std::string folder_id) {
    return {kind, std::move(share_id), {}, std::move(folder_id)};
  }
};

// Bits of the effective permission of a share.
inline constexpr std::uint16_t kPermissionAdmin = 0x0001;
inline constexpr std::uint16_t kPermissionUpdate = 0x0008;
inline constexpr std::uint16_t kPermissionDelete = 0x0020;
// A mask is met when the share has at least one of its bits.
inline constexpr std::uint16_t kCreateMask = 0x0005;
inline constexpr std::uint16_t kUpdateMask = 0x0009;
inline constexpr std::uint16_t kDeleteMask = 0x0021;

// Nothing for a user session; "Personal access tokens cannot perform this
// operation" or "Agent sessions cannot perform this operation" otherwise.
base::Result<void> ensure_not_restricted_session(const KivoClient& client);

// Nothing when the operation may go ahead. Errors: "Error getting user
// access data" over the cause; the restricted-session refusals (vault
// creation and deletion, sharing, group listing and the invite actions);
// "Error getting share" over the share lookup's error; the organization
// record's or share list's error unchanged; or the refusal of the
// operation's rule:
//   vault update/delete: "Cannot {update|delete} vault with a non-vault
//     share", "Cannot {update|delete} vault due to permissions";
//   item update/delete: "Cannot {update|delete} an item with an item share
//     not for that item", "Cannot {update|delete} item due to permissions";
//   item creation (also identity, credit card, custom, Wi-Fi): "Cannot
//     create an item with an item share", "Cannot create new item due to
//     permissions"; alias creation then "Your organization does not allow
//     you to create aliases";
//   folder creation: "Cannot create a folder with an item share", "Cannot
//     create new folder due to permissions";
//   folder update/delete: "Cannot {update|delete} a folder with an item
//     share", "Cannot {update|delete} folder due to permissions";
//   vault creation: "Your organization does not allow you to create new
//     vaults", "Your organization only allows you to create a personal
//     vault, but you already have one";
//   group listing: "Only organization admins can list groups".
boost::asio::awaitable<base::Result<void>> check_permission(const KivoClient& client,
                                                            PermissionOperation operation);

// Creating an item in the share: refused through an item share, and without
// the create mask.
boost::asio::awaitable<base::Result<void>> check_create_item(const KivoClient& client,
                                                             std::string share_id);

// A folder action (`action` is "update" or "delete", `needed` its bit):
// refused through an item share; allowed with Admin; else refused without
// the needed bit.
boost::asio::awaitable<base::Result<void>> check_folder_action(const KivoClient& client,
                                                               std::string share_id, std::string folder_id,
                                                               std::string_view action, std::uint16_t needed);

}  // namespace kivo
