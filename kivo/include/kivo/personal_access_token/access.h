// A token's access grants, each named as the calling user sees its target:
// the vault's name, the item's title or the folder's name, looked up through
// the user's own share the grant derives from (`ParentShareID`).
//
//   GET /kivo/v1/personal-access-token/{id}/access[?Since=<LastToken>]
//
// Pages of 100: a shorter page, or one without a (non-empty) `LastToken`,
// is the last. Grants are resolved one after the other; the first that
// cannot be named fails the whole listing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/api/common.h"
#include "kivo/api/token.h"
#include "kivo/client_fwd.h"

namespace kivo::personal_access_token {

inline constexpr std::size_t kAccessPageSize = 100;

// One grant as listed: the target's kind, the grant's own share, the role,
// the expiry, and the target's name (and identifier for items and folders).
struct AccessGrant {
  api::TargetType type = api::TargetType::Vault;
  std::string share_id;
  api::ShareRole role;
  std::optional<std::int64_t> expire_time;
  std::string name;  // vault name, item title or folder name
  std::string target_id;  // item or folder identifier; empty for a vault
};

// Every grant record of the token, pages in order. Errors: "Error fetching
// personal access token access" over the sender's error; the answer check's
// (number and reason phrase).
boost::asio::awaitable<base::Result<std::vector<api::PersonalAccessTokenShare>>> fetch_personal_access_token_access(
    const KivoClient& client, const std::string& token_id);

// One grant named. The role is read from `ShareRoleID` alone ("1" Manager,
// "2" Editor, "3" Viewer, any other a custom role of permission 0). Errors:
// "Invalid target type" over "Invalid target type: {}"; "Failed to get
// share", "Failed to decrypt vault content", "Failed to list items", "Failed
// to get folder name" over their causes; "Item ID not provided for item
// target", "Item not found: {}", "Folder ID not provided for folder target".
boost::asio::awaitable<base::Result<AccessGrant>> resolve_personal_access_token_access(
    const KivoClient& client, const api::PersonalAccessTokenShare& grant);

// Refuses token and agent sessions, then fetches ("Error fetching personal
// access token access") and resolves ("Error resolving personal access token
// access") every grant.
boost::asio::awaitable<base::Result<std::vector<AccessGrant>>> list_personal_access_token_grants(
    const KivoClient& client, const std::string& token_id);

}  // namespace kivo::personal_access_token
