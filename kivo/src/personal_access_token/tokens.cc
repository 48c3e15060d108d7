/*
 * Manages personal access tokens through the server: listing, creating, renewing and deleting
 * them, and granting or revoking their access to shares and items. Each public function first
 * calls check_token_management_allowed, so token and agent sessions are turned away before any
 * request. Renewing and granting need the token's secret key, which find_personal_access_token
 * gets by listing all tokens and opening their sealed keys. Deleting and revoking work from ids
 * alone.
 */
#include "kivo/personal_access_token/tokens.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "base/try_void.h"
#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/api/token.h"
#include "kivo/client_access.h"
#include "kivo/item/item_keys.h"
#include "kivo/shares/open_key.h"
#include "kivo/vaults/token_keys.h"
#include "tavik/client/request.h"

namespace kivo::personal_access_token {

namespace {

constexpr const char* kListLog = "kivo::personal_access_token::list";
constexpr const char* kCreateLog = "kivo::personal_access_token::create";
constexpr const char* kRenewLog = "kivo::personal_access_token::renew";
constexpr const char* kDeleteLog = "kivo::personal_access_token::delete";
constexpr const char* kGrantLog = "kivo::personal_access_token::grant";
constexpr const char* kRevokeLog = "kivo::personal_access_token::revoke";

constexpr StatusForm kStatusForm = StatusForm::NumberAndReason;

// "None", or "Some(\"<id>\")", as the grant's log line shows the item.
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// The keys to hand over: every opened key of the item, or of the share.
boost::asio::awaitable<base::Result<std::vector<ShareKey>>> keys_to_grant(
    const KivoClient& client, const std::string& share_id, const std::optional<std::string>& item_id) {
  // Both branches give ShareKey values, so the caller can seal them the same way. Item keys are
  // repacked for this, and each keeps its rotation number.
  std::vector<ShareKey> keys;
  if (item_id) {
    auto fetched = co_await fetch_item_keys(client, share_id, *item_id);
    if (!fetched) co_return base::fail(std::move(fetched.error()).context("Error getting item keys"));
    // Fetched item keys are still closed; open_item_keys needs the share id as well to open them.
    auto opened = co_await open_item_keys(client, share_id, std::move(*fetched));
    if (!opened) co_return base::fail(std::move(opened.error()).context("Error opening item keys"));
    for (OpenedItemKey& k : *opened) keys.push_back(ShareKey{std::move(k.key), k.key_rotation});
    co_return keys;
  }
  auto opened = co_await open_share_keys(client, share_id, false);
  if (!opened) co_return base::fail(std::move(opened.error()).context("Error getting opened share keys"));
  co_return std::move(*opened);
}

}  // namespace

// Collects all pages and opens each token's key. A token whose key can't be opened is left out
// with a warning, so the result may be shorter than the server's list, and
// find_personal_access_token will report such a token as not found.
boost::asio::awaitable<base::Result<std::vector<PersonalAccessToken>>> list_personal_access_tokens(
    const KivoClient& client) {
  KIVO_CO_TRY_VOID(check_token_management_allowed(client));
  LOG_INFO(kListLog, "Fetching personal access tokens");
  std::vector<PersonalAccessToken> tokens;
  std::optional<std::string> cursor;
  for (;;) {
    // The path is fixed and has no placeholders, so this form gives the request directly, with no
    // result to check as in the calls that fill in an id.
    tavik::HttpReq request = tavik::new_request(tavik::Method::Get, "/account/v4/personal-access-token");
    request = tavik::add_request_params(std::move(request), "PageSize", std::string_view("100"));
    request = tavik::add_request_params(std::move(request), "Product", std::string_view("kivo"));
    if (cursor) request = tavik::add_request_params(std::move(request), "Since", std::string_view(*cursor));
    auto sent = co_await send_api_request(client, std::move(request));
    if (!sent) co_return base::fail(std::move(sent.error()).context("Error sending list personal access tokens request"));
    auto page = check_api_response<api::ListPersonalAccessTokensResponse>(std::move(sent), kStatusForm);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (api::list::PersonalAccessTokenData& t : page->personal_access_tokens.personal_access_tokens) {
      // Runs for each token, and open_token_key fetches the user key every time: 30 tokens mean 30
      // key fetches and up to 30 decryptions.
      auto key = co_await open_token_key(client, t.personal_access_token_key);
      if (!key) {
        // The id can still be logged here, because the fields are moved out of t only after the
        // key has opened.
        LOG_WARN(kListLog, "Error opening personal access token {}: {}. Skipping.", t.personal_access_token_id,
                 key.error().message());
        continue;
      }
      PersonalAccessToken token;
      token.id = std::move(t.personal_access_token_id);
      token.name = std::move(t.name);
      token.expire_time = t.expire_time;
      token.key = std::move(*key);
      token.is_agent = t.is_agent();
      tokens.push_back(std::move(token));
    }
    std::optional<std::string>& next = page->personal_access_tokens.last_token;
    // Only a missing or empty token ends the loop. The number of entries on the page plays no
    // part, so an empty page with a token is followed too.
    if (!next || next->empty()) break;
    cursor = std::move(*next);
  }
  LOG_INFO(kListLog, "Successfully fetched {} personal access tokens", tokens.size());
  co_return tokens;
}

// Generates and seals the key on the client, sends only the sealed form, then joins the token from
// the answer with the plain key. The server is not sent the plain key here.
boost::asio::awaitable<base::Result<CreatedPersonalAccessToken>> create_personal_access_token(
    const KivoClient& client, CreateTokenRequest request) {
  KIVO_CO_TRY_VOID(check_token_management_allowed(client));
  LOG_INFO(kCreateLog, "Creating personal access token: {}", request.name);
  auto sealed = co_await seal_new_token_key(client);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));

  api::CreatePersonalAccessTokenRequest body;
  body.name = std::move(request.name);
  // Only the sealed half is moved out; sealed->key has to stay in place until the token text is
  // built.
  body.personal_access_token_key = std::move(sealed->sealed);
  body.expire_time = request.expire_time;
  // For an ordinary token the flags stay unset, which is not the same as sending a false value.
  if (request.is_agent) body.flags = api::PersonalAccessTokenFlags{true};
  auto http = tavik::set_json_body(tavik::new_request(tavik::Method::Post, "/account/v4/personal-access-token"), body);
  auto sent = co_await send_api_request(client, std::move(http));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to send create personal access token request"));
  auto answer = check_api_response<api::CreatePersonalAccessTokenResponseData>(std::move(sent), kStatusForm);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  api::create::PersonalAccessTokenData& t = answer->personal_access_token;
  LOG_INFO(kCreateLog, "Personal access token created successfully: ID={}", t.personal_access_token_id);

  CreatedPersonalAccessToken created;
  // Must come before the moves below: it reads t.token and sealed->key, and both are moved into
  // the result further down. Built after them, the text could be missing its token or key part.
  created.personal_access_token = token_text(t.token.view(), sealed->key);
  created.id = std::move(t.personal_access_token_id);
  created.name = std::move(t.name);
  // Taken from the answer, since the local sealed copy was moved into the request body.
  created.sealed_key = std::move(t.personal_access_token_key);
  created.token = std::move(t.token);
  created.expire_time = t.expire_time;
  created.create_time = t.create_time;
  created.modify_time = t.modify_time;
  created.key = std::move(sealed->key);
  co_return created;
}

// Gets a new token string from the server with the given expiry, while the secret key stays as it
// is. token_id is taken by value and so lives in the coroutine frame across the waits; client is a
// reference and must outlive the call.
boost::asio::awaitable<base::Result<RenewedPersonalAccessToken>> renew_personal_access_token(
    const KivoClient& client, std::string token_id, std::int64_t expire_time) {
  KIVO_CO_TRY_VOID(check_token_management_allowed(client));
  LOG_INFO(kRenewLog, "Renewing personal access token: {}", token_id);
  // Looked up before the renewal, so a missing or unreadable key stops the call while nothing has
  // changed on the server. The other way round, a renewed token could come back with no key to
  // build its text from.
  auto key = co_await find_personal_access_token(client, token_id);
  if (!key) co_return base::fail(std::move(key.error()).context("Failed to get personal access token key"));

  auto request = tavik::new_request(tavik::Method::Post, "/account/v4/personal-access-token/{}", {token_id});
  if (!request) {
    co_return base::fail(std::move(request.error()).context("Failed to send renew personal access token request"));
  }
  auto http = tavik::set_json_body(std::move(*request), api::RenewPersonalAccessTokenRequest{expire_time});
  auto sent = co_await send_api_request(client, std::move(http));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to send renew personal access token request"));
  auto answer = check_api_response<api::RenewPersonalAccessTokenResponseData>(std::move(sent), kStatusForm);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  LOG_INFO(kRenewLog, "Personal access token renewed successfully: {}", token_id);

  RenewedPersonalAccessToken renewed;
  // Only the part before the separator comes from the answer; the key part after it is the same as
  // before the renewal.
  renewed.personal_access_token = token_text(answer->personal_access_token.token.view(), *key);
  renewed.token = std::move(answer->personal_access_token.token);
  co_return renewed;
}

// Needs no key, so it also works for a token that list_personal_access_tokens skips because its
// key can't be opened.
boost::asio::awaitable<base::Result<void>> delete_personal_access_token(const KivoClient& client,
                                                                        std::string token_id) {
  KIVO_CO_TRY_VOID(check_token_management_allowed(client));
  LOG_INFO(kDeleteLog, "Deleting personal access token: {}", token_id);
  auto request = tavik::new_request(tavik::Method::Delete, "/account/v4/personal-access-token/{}", {token_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Failed to delete personal access token"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to delete personal access token"));
  // A request that was sent is not yet a success: the server's answer decides, and its error is
  // passed on without added context.
  co_return check_code_answer(std::move(sent), kStatusForm);
}

// There is no request for a single token here, so this lists them all and searches for the id.
// Each call repeats the paging and the key opening, so a caller that needs the key more than once
// should hold on to it. Not found can mean an unknown id or a token the list skipped.
boost::asio::awaitable<base::Result<base::SecretBytes>> find_personal_access_token(const KivoClient& client,
                                                                                   const std::string& token_id) {
  KIVO_CO_TRY_VOID(check_token_management_allowed(client));
  auto tokens = co_await list_personal_access_tokens(client);
  if (!tokens) co_return base::fail(std::move(tokens.error()).context("Failed to list personal access tokens"));
  for (const PersonalAccessToken& t : *tokens) {
    if (t.id != token_id) continue;
    // The key is optional in the type, so it has to be checked before it is read.
    if (!t.key) co_return base::fail("Personal access token key not available");
    // Cloned because the list is const here and is destroyed on return, so the caller gets a copy
    // it owns.
    co_return t.key->clone();
  }
  co_return base::fail(fmt::format("Personal access token not found: {}", token_id));
}

// Gives the token access by sealing the keys of the item or share with the token's own key and
// sending them with the role. With item_id set, the target is that item; without it, the whole
// vault behind the share. Folder targets are not made here.
boost::asio::awaitable<base::Result<void>> grant_personal_access_token_access(const KivoClient& client,
                                                                              std::string token_id,
                                                                              std::string share_id,
                                                                              std::optional<std::string> item_id,
                                                                              api::ShareRole role) {
  KIVO_CO_TRY_VOID(check_token_management_allowed(client));
  LOG_INFO(kGrantLog, "Granting personal access token {} access to share {} (item: {})", token_id, share_id,
           optional_debug(item_id));
  // A token that is unknown or has no readable key fails here, before any share or item keys are
  // opened.
  auto token_key = co_await find_personal_access_token(client, token_id);
  if (!token_key) co_return base::fail(std::move(token_key.error()).context("Failed to get personal access token key"));

  auto keys = co_await keys_to_grant(client, share_id, item_id);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  // The kind has to agree with the target type set below; both are chosen by whether item_id is
  // set.
  auto sealed = seal_share_keys_for_token(std::move(*keys), token_key->span(),
                                          item_id ? SealedKeyKind::Item : SealedKeyKind::Vault);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));

  api::GrantPersonalAccessTokenAccessRequest body;
  body.share_id = share_id;
  body.target_type = static_cast<std::uint8_t>(item_id ? api::TargetType::Item : api::TargetType::Vault);
  // Moved only now, after the last test of item_id. A moved-from optional still counts as set, but
  // its text can't be relied on.
  body.target_id = std::move(item_id);
  body.share_role_id = role.share_role_id();
  // Each sealed key goes out with its rotation number, so three sealed keys give three entries
  // that can be told apart.
  for (SealedShareKey& k : *sealed) body.keys.push_back(api::PersonalAccessTokenAccessKey{std::move(k.key), k.key_rotation});
  auto request = tavik::new_request(tavik::Method::Post, "/kivo/v1/personal-access-token/{}/access", {token_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Failed to send grant access request"));
  tavik::HttpReq http = tavik::set_json_body(std::move(*request), body);
  auto sent = co_await send_api_request(client, std::move(http));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to send grant access request"));
  // Success is logged only after the answer passes; a refusal from the server is returned as it
  // came.
  if (auto checked = check_code_answer(std::move(sent), kStatusForm); !checked) co_return checked;
  LOG_INFO(kGrantLog, "Personal access token {} granted access successfully", token_id);
  co_return base::Result<void>{};
}

// Removes the token's access to one share, named by the two ids. No keys are fetched or changed
// here.
boost::asio::awaitable<base::Result<void>> revoke_personal_access_token_access(const KivoClient& client,
                                                                               std::string token_id,
                                                                               std::string share_id) {
  KIVO_CO_TRY_VOID(check_token_management_allowed(client));
  LOG_INFO(kRevokeLog, "Revoking personal access token {} access from share {}", token_id, share_id);
  // The placeholders are filled in order, token id first and share id second. Both are strings, so
  // swapping them would still compile but name the wrong resource.
  auto request = tavik::new_request(tavik::Method::Delete, "/kivo/v1/personal-access-token/{}/access/{}",
                                    {token_id, share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Failed to revoke personal access token access"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to revoke personal access token access"));
  if (auto checked = check_code_answer(std::move(sent), kStatusForm); !checked) co_return checked;
  LOG_INFO(kRevokeLog, "Personal access token {} access revoked successfully from share {}", token_id, share_id);
  co_return base::Result<void>{};
}

}  // namespace kivo::personal_access_token
