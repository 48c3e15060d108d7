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
// the core library.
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
#include "cli/records/token.h"
#include "commands/common/session_context.h"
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

// The printed forms, each ending in a line break.
std::string format_token_lines(const std::vector<personal_access_token::PersonalAccessToken>& tokens);
std::string format_token_list_json(const std::vector<personal_access_token::PersonalAccessToken>& tokens);
// {"env_var": <token text>, "pat_id": <id>}; the buffer zeroes on release.
base::SecretString format_new_token_json(const base::SecretString& token_text, std::string_view pat_id);
std::string format_access_lines(const std::vector<personal_access_token::AccessGrant>& grants);
std::string format_access_json(const std::vector<personal_access_token::AccessGrant>& grants);

boost::asio::awaitable<base::Result<void>> run_personal_access_token_command(SessionCommandContext context,
                                                                             PersonalAccessTokenCommand command);

}  // namespace kivo::cli
