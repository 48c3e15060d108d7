// The `personal-access-token` command (hidden alias `pat`): the user's
// tokens and what they may reach.
//
//   create --name N --expiration E [--output]   the token text, or {"env_var", "pat_id"}
//   list [--output]                             "- [<id>]: [Agent] <name> (expires: Y-MM-DD)"
//   delete --pat-id ID                          an identifier only, checked for form
//   renew (--pat-id | --pat-name) --expiration E [--output]
//   access grant|revoke|list-access (--pat-id | --pat-name) ...
//
// A name of identifier form (88 bytes ending in "==") is taken as an
// identifier; a name is looked up among the listed tokens, the first match
// in list order. Token and agent sessions are refused by every operation of
// the core library. Also the pieces the `agent` command shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/secret.h"
#include "cli/commands.h"
#include "kivo/api/common.h"
#include "kivo/client_fwd.h"
#include "kivo/personal_access_token/access.h"
#include "kivo/personal_access_token/tokens.h"

namespace kivo::cli {

struct PersonalAccessTokenSelector {
  enum class Kind : std::uint8_t { Id, Name };
  Kind kind = Kind::Id;
  std::string value;
  bool operator==(const PersonalAccessTokenSelector&) const = default;
};

// Only the id: `Id`; only the name: `Id` when it has identifier form, else
// `Name`; both or neither: "Please provide either --pat-id or --pat-name".
base::Result<PersonalAccessTokenSelector> personal_access_token_selector_from_args(std::optional<std::string> id,
                                                                                 std::optional<std::string> name);

// An `Id` as it is (nothing sent); a `Name` through the token list ("Failed
// to list personal access tokens" over its error), the first token of
// exactly that name, else "Personal access token not found: {}".
boost::asio::awaitable<base::Result<std::string>> resolve_personal_access_token_id(
    const KivoClient& client, const PersonalAccessTokenSelector& selector);

// "Empty personal access token name" when nothing but white space is left
// after trimming; otherwise the record with the name untrimmed and the agent
// flag clear.
base::Result<personal_access_token::CreateTokenRequest> new_create_token_request(std::string name,
                                                                                 std::int64_t expire_time);

// The share and the item of a grant: exactly one of `--share-id` and
// `--vault-name` (a name looked up: "Error finding vault [{}]: {}"), then
// the item: both options "Cannot specify both --item-id and --item-title",
// an id as given, a title looked up in the share ("Failed to list items",
// "Item not found: {}"), neither the whole vault.
struct GrantTarget {
  std::string share_id;
  std::optional<std::string> item_id;
};
boost::asio::awaitable<base::Result<GrantTarget>> resolve_grant_target(std::shared_ptr<KivoClient> client,
                                                                      std::optional<std::string> share_id,
                                                                      std::optional<std::string> vault_name,
                                                                      std::optional<std::string> item_id,
                                                                      std::optional<std::string> item_title);

// `requested`, else the user's default format, else human; a failed read of
// the setting as it comes (no context).
boost::asio::awaitable<base::Result<OutputFormat>> output_format_or_default(const KivoClient& client,
                                                                            std::optional<OutputFormat> requested);

// "expire_time": the Unix seconds, or null.
void write_expire_time(base::json::Writer& w, const std::optional<std::int64_t>& expire_time);

// The printed forms, each ending in a line break.
std::string format_token_lines(const std::vector<personal_access_token::PersonalAccessToken>& tokens);
std::string format_token_list_json(const std::vector<personal_access_token::PersonalAccessToken>& tokens);
// {"env_var": <token text>, "pat_id": <id>}; the buffer zeroes on release.
base::SecretString format_new_token_json(const base::SecretString& token_text, std::string_view pat_id);
std::string format_access_lines(const std::vector<personal_access_token::AccessGrant>& grants);
std::string format_access_json(const std::vector<personal_access_token::AccessGrant>& grants);

boost::asio::awaitable<base::Result<void>> run_personal_access_token_command(std::shared_ptr<KivoClient> client,
                                                                             PersonalAccessTokenCommand command);

}  // namespace kivo::cli
