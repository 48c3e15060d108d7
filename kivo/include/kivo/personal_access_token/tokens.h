// The user's personal access tokens on the service: list, create, renew and
// delete, the key of one listed token, and the grants that hand a token the
// keys of a vault or of one item.
//
//   GET    /account/v4/personal-access-token?PageSize=100&Product=kivo[&Since=]
//   POST   /account/v4/personal-access-token          create
//   POST   /account/v4/personal-access-token/{id}     renew (new expiry, same key)
//   DELETE /account/v4/personal-access-token/{id}
//   POST   /kivo/v1/personal-access-token/{id}/access          grant
//   DELETE /kivo/v1/personal-access-token/{id}/access/{share}  revoke
//
// Every operation refuses a token or agent session first, before it logs or
// sends anything. Answers go through the common check with the status
// written as its number and reason phrase; answers that carry only a code
// must carry 1000 ("Invalid result code: {}"). Log targets:
// `kivo::personal_access_token::<list|create|renew|delete|grant|revoke>`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/common.h"
#include "kivo/client_fwd.h"
#include "kivo/personal_access_token/token_key.h"

namespace kivo::personal_access_token {

// What create sends: the name as given (no trimming here), the expiry in
// Unix seconds, and whether the token is an agent's.
struct CreateTokenRequest {
  std::string name;
  std::int64_t expire_time = 0;
  bool is_agent = false;
};

// Every page, in the service's order. A token whose key does not open is
// left out with the warning "Error opening personal access token {}: {}.
// Skipping.". An empty `LastToken` ends the listing like an absent one.
// Errors: "Error sending list personal access tokens request" over the
// sender's error; the answer check's errors.
boost::asio::awaitable<base::Result<std::vector<PersonalAccessToken>>> list_personal_access_tokens(
    const KivoClient& client);

// Seals a new key, posts the request and forms the token text. Errors: the
// sealing's ("Error getting primary user key", "Error encrypting and
// signing personal access token key"); "Failed to send create personal
// access token request"; the answer check's.
boost::asio::awaitable<base::Result<CreatedPersonalAccessToken>> create_personal_access_token(
    const KivoClient& client, CreateTokenRequest request);

// The token's key is looked up first (no request is sent without it):
// "Failed to get personal access token key" over `find_personal_access_token`'s
// error; then "Failed to send renew personal access token request"; the
// answer check's.
boost::asio::awaitable<base::Result<RenewedPersonalAccessToken>> renew_personal_access_token(
    const KivoClient& client, std::string token_id, std::int64_t expire_time);

// Errors: "Failed to delete personal access token" over the sender's error;
// the answer check's; "Invalid result code: {}".
boost::asio::awaitable<base::Result<void>> delete_personal_access_token(const KivoClient& client,
                                                                        std::string token_id);

// A copy of the key of the first listed token with exactly this identifier
// (names are never compared). Errors: "Failed to list personal access
// tokens" over the listing's; "Personal access token not found: {}";
// "Personal access token key not available".
boost::asio::awaitable<base::Result<base::SecretBytes>> find_personal_access_token(const KivoClient& client,
                                                                                   const std::string& token_id);

// Hands the token the share's keys (no item) or the item's keys, each
// sealed under the token key with the "sharekey" label, with the role.
// Errors: "Failed to get personal access token key"; "Error getting item
// keys", "Error opening item keys", "Error getting opened share keys" over
// their causes; "Error encrypting item key" / "Error encrypting vault key";
// "Failed to send grant access request"; the answer check's; "Invalid result
// code: {}".
boost::asio::awaitable<base::Result<void>> grant_personal_access_token_access(const KivoClient& client,
                                                                              std::string token_id,
                                                                              std::string share_id,
                                                                              std::optional<std::string> item_id,
                                                                              api::ShareRole role);

// Sent without any local look-up. Errors: "Failed to revoke personal access
// token access" over the sender's error; the answer check's; "Invalid result
// code: {}".
boost::asio::awaitable<base::Result<void>> revoke_personal_access_token_access(const KivoClient& client,
                                                                               std::string token_id,
                                                                               std::string share_id);

}  // namespace kivo::personal_access_token
