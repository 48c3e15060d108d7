// The keys an invite hands over, and the two kinds of invite that carry
// them.
//
// An invitee who already has public keys gets every key of the target
// (each share key of a vault, the folder key, or the item's keys) as an
// OpenPGP message to the invitee's first public key, signed by the first
// unlocked key of the inviter's address with the context
// "zbzb.jxwfbx.csbzx.cpjovyix-elrc". An invitee without keys gets a
// detached signature, by the same inviter key and without a context, over
//
//   <invitee e-mail bytes> "|" <raw bytes of the target's latest key>
//
// which is never sent itself. The bodies (compact JSON, every key always
// written, absent values as null):
//
//   {"Invites":[{"Keys":[{"Key":..,"KeyRotation":..}],"Email":..,"TargetType":..,
//                "ShareRoleID":..,"Data":null,"ItemID":..,"FolderID":..,"ExpirationTime":null}]}
//   {"NewUserInvites":[{"Email":..,"TargetType":..,"Signature":..,"ShareRoleID":..,
//                       "ItemID":..,"FolderID":..,"ExpirationTime":null}]}
//
// Key bytes live in zeroizing buffers and are wiped once encrypted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "kivo/account/address.h"
#include "kivo/api/common.h"
#include "kivo/client_fwd.h"
#include "kivo/crypto/open_invite_key.h"
#include "kivo/host/key_records.h"
#include "kivo/pgp/native.h"

namespace kivo {

// One opened key of an item, with its rotation.
struct InviteItemKey {
  base::SecretBytes key;
  std::uint8_t key_rotation = 0;
};

// What an invite hands over, by its target.
struct InviteKeys {
  struct Vault {
    std::vector<ShareKey> share_keys;  // every rotation of the share
  };
  struct Item {
    std::string item_id;
    std::vector<InviteItemKey> item_keys;
  };
  struct Folder {
    std::string folder_id;
    FolderKey folder_key;
  };
  std::variant<Vault, Item, Folder> value;
};

// 1 vault, 2 item, 3 folder.
std::uint8_t invite_target_type(const InviteKeys& keys);

struct InviteKey {
  std::string key;  // standard base64 of the OpenPGP message
  std::uint8_t key_rotation = 0;
  bool operator==(const InviteKey&) const = default;
  static auto json_record() {
    using namespace base::json;
    return record<InviteKey>("InviteKey", field("Key", &InviteKey::key), field("KeyRotation", &InviteKey::key_rotation));
  }
};

struct ExistingUserInvite {
  std::vector<InviteKey> keys;
  std::string email;
  std::uint8_t target_type = 0;
  std::string share_role_id;
  std::optional<std::string> data;
  std::optional<std::string> item_id;
  std::optional<std::string> folder_id;
  std::optional<std::uint64_t> expiration_time;
  static auto json_record() {
    using namespace base::json;
    using R = ExistingUserInvite;
    return record<R>("ExistingUserInvite", field("Keys", &R::keys), field("Email", &R::email),
                     field("TargetType", &R::target_type), field("ShareRoleID", &R::share_role_id),
                     field("Data", &R::data), field("ItemID", &R::item_id), field("FolderID", &R::folder_id),
                     field("ExpirationTime", &R::expiration_time));
  }
};

struct InviteUsersRequest {
  std::vector<ExistingUserInvite> invites;
  static auto json_record() {
    using namespace base::json;
    return record<InviteUsersRequest>("InviteUsersRequest", field("Invites", &InviteUsersRequest::invites));
  }
};

struct NewUserInvite {
  std::string email;
  std::uint8_t target_type = 0;
  std::string signature;  // standard base64
  std::string share_role_id;
  std::optional<std::string> item_id;
  std::optional<std::string> folder_id;
  std::optional<std::uint64_t> expiration_time;
  static auto json_record() {
    using namespace base::json;
    using R = NewUserInvite;
    return record<R>("NewUserInvite", field("Email", &R::email), field("TargetType", &R::target_type),
                     field("Signature", &R::signature), field("ShareRoleID", &R::share_role_id),
                     field("ItemID", &R::item_id), field("FolderID", &R::folder_id),
                     field("ExpirationTime", &R::expiration_time));
  }
};

struct InviteNewUsersRequest {
  std::vector<NewUserInvite> new_user_invites;
  static auto json_record() {
    using namespace base::json;
    return record<InviteNewUsersRequest>("InviteNewUsersRequest",
                                         field("NewUserInvites", &InviteNewUsersRequest::new_user_invites));
  }
};

// The body with which an invitee accepts: {"Keys":[...]}.
struct AcceptInviteRequest {
  std::vector<InviteKey> keys;
  static auto json_record() {
    using namespace base::json;
    return record<AcceptInviteRequest>("AcceptInviteRequest", field("Keys", &AcceptInviteRequest::keys));
  }
};

// The prepared invites of one kind.
struct InviteRequest {
  std::variant<InviteUsersRequest, InviteNewUsersRequest> value;
};

// One (key bytes, rotation) pair to encrypt.
struct RawInviteKey {
  base::SecretBytes key;
  std::uint8_t key_rotation = 0;
};

// Each key encrypted to the first invitee key and signed by the first
// address key, one after another, in order. Errors: "User address key not
// found"; "Empty list of invited_keys"; "Error encrypting invite key" over
// the provider's error.
boost::asio::awaitable<base::Result<std::vector<std::pair<base::Bytes, std::uint8_t>>>> encrypt_invite_keys(
    pgp::PgpProvider& provider, std::vector<RawInviteKey> keys, const std::vector<base::Bytes>& invited_keys,
    const pgp::UnlockedAddressKeys& address_keys);

// The invite of an invitee with keys. Errors, under "Error encrypting share
// keys for invited user": "Error opening address keys", "Error preparing
// keys to invite" or "Error encrypting invite keys", each over its cause.
boost::asio::awaitable<base::Result<ExistingUserInvite>> create_existing_user_invite(
    const KivoClient& client, const Address& inviter_address, const std::vector<base::Bytes>& invited_keys,
    std::string email, const api::ShareRole& role, InviteKeys keys);

// The invite of an invitee without keys. Errors: "No share keys found";
// "Error getting latest item key" over "Could not get latest item key";
// "Error opening address keys" over the cause; "No address keys available";
// "Error signing new user invite body" over the provider's error.
boost::asio::awaitable<base::Result<NewUserInvite>> create_new_user_invite(const KivoClient& client,
                                                                           const Address& inviter_address,
                                                                           std::string email,
                                                                           const api::ShareRole& role,
                                                                           InviteKeys keys);

}  // namespace kivo
