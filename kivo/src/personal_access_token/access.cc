/*
 * Lists what a personal access token can reach and gives each grant a readable name.
 * list_personal_access_token_grants checks that the session may manage tokens, collects the raw
 * grants page by page with fetch_personal_access_token_access, then passes them one by one to
 * resolve_personal_access_token_access. The resolver picks a name lookup by target type, and each
 * lookup goes through the grant's parent share id, not its own share id. The first error ends the
 * listing, so a caller gets all grants resolved or none.
 */
#include "kivo/personal_access_token/access.h"

#include <fmt/format.h>

#include <utility>

#include "base/try_void.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/folders/content.h"
#include "kivo/item/list.h"
#include "kivo/permission/role.h"
#include "kivo/personal_access_token/token_key.h"
#include "kivo/shares/list.h"
#include "kivo/vaults/list.h"
#include "tavik/client/request.h"

namespace kivo::personal_access_token {

namespace {

constexpr const char* kFetchError = "Error fetching personal access token access";

// The name comes out of the opened vault content, so the share has to be fetched first and then
// handed to open_vault.
boost::asio::awaitable<base::Result<std::string>> vault_name(const KivoClient& client,
                                                                              const std::string& parent_share_id) {
  auto share = co_await get_share(client, parent_share_id);
  if (!share) co_return base::fail(std::move(share.error()).context("Failed to get share"));
  auto vault = co_await open_vault(client, *share);
  if (!vault) co_return base::fail(std::move(vault.error()).context("Failed to decrypt vault content"));
  co_return std::move(vault->name);
}

// Finds the title by listing all items of the share and scanning for the id. An id that is not in
// the list is an error, not an empty title.
boost::asio::awaitable<base::Result<std::string>> item_title(const KivoClient& client,
                                                                              const std::string& parent_share_id,
                                                                              const std::string& item_id) {
  auto items = co_await list_items(client, parent_share_id);
  if (!items) co_return base::fail(std::move(items.error()).context("Failed to list items"));
  for (Item& item : *items) {
    if (item.id == item_id) co_return std::move(item.content.title);
  }
  co_return base::fail(fmt::format("Item not found: {}", item_id));
}

boost::asio::awaitable<base::Result<std::string>> folder_name(const KivoClient& client,
                                                                               const std::string& parent_share_id,
                                                                               const std::string& folder_id) {
  auto folder = co_await open_folder(client, parent_share_id, folder_id);
  if (!folder) co_return base::fail(std::move(folder.error()).context("Failed to get folder name"));
  co_return std::move(folder->name);
}

}  // namespace

// Follows the server's cursor and keeps the grants in the order received. It makes no session
// check of its own; list_personal_access_token_grants does that before calling it.
boost::asio::awaitable<base::Result<std::vector<api::PersonalAccessTokenShare>>> fetch_personal_access_token_access(
    const KivoClient& client, const std::string& token_id) {
  std::vector<api::PersonalAccessTokenShare> grants;
  std::optional<std::string> cursor;
  for (;;) {
    // Built anew on each pass, because sending moves the request away.
    auto request = tavik::new_request(tavik::Method::Get, "/kivo/v1/personal-access-token/{}/access", {token_id});
    if (!request) co_return base::fail(std::move(request.error()).context(kFetchError));
    if (cursor) *request = tavik::add_request_params(std::move(*request), "Since", std::string_view(*cursor));
    auto sent = co_await send_api_request(client, std::move(*request));
    if (!sent) co_return base::fail(std::move(sent.error()).context(kFetchError));
    auto page = check_api_response<api::ListPersonalAccessTokenAccessResponse>(std::move(sent),
                                                                               StatusForm::NumberAndReason);
    if (!page) co_return std::unexpected(std::move(page.error()));
    const std::size_t count = page->shares.size();
    for (api::PersonalAccessTokenShare& s : page->shares) grants.push_back(std::move(s));
    // A page shorter than kAccessPageSize counts as the last. No page size is sent, so the
    // constant has to match what the server uses: were it larger than a full page, the loop would
    // stop after the first one.
    if (count < kAccessPageSize) break;
    // A full page may still be the last. Without a token there is nothing new to put in Since, and
    // another request would read the same page again.
    if (!page->last_token || page->last_token->empty()) break;
    cursor = std::move(*page->last_token);
  }
  co_return grants;
}

boost::asio::awaitable<base::Result<AccessGrant>> resolve_personal_access_token_access(
    const KivoClient& client, const api::PersonalAccessTokenShare& grant) {
  AccessGrant out;
  // The role follows from the grant's role id alone; the other two arguments are fixed here.
  out.role = share_role_from_parts(grant.share_role_id, false, 0);
  auto type = api::target_type_from_code(grant.target_type);
  // An unknown type code fails the grant, so the switch below only sees converted values.
  if (!type) co_return base::fail(std::move(type.error()).context("Invalid target type"));
  out.type = *type;
  out.share_id = grant.share_id;
  out.expire_time = grant.expire_time;
  switch (*type) {
    case api::TargetType::Vault: {
      auto name = co_await vault_name(client, grant.parent_share_id);
      if (!name) co_return std::unexpected(std::move(name.error()));
      out.name = std::move(*name);
      break;
    }
    case api::TargetType::Item: {
      // Checked before the lookup, since reading an empty optional is undefined behaviour. Vault
      // grants need no target id and leave out.target_id unset.
      if (!grant.target_id) co_return base::fail("Item ID not provided for item target");
      auto name = co_await item_title(client, grant.parent_share_id, *grant.target_id);
      if (!name) co_return std::unexpected(std::move(name.error()));
      out.name = std::move(*name);
      out.target_id = *grant.target_id;
      break;
    }
    case api::TargetType::Folder: {
      if (!grant.target_id) co_return base::fail("Folder ID not provided for folder target");
      auto name = co_await folder_name(client, grant.parent_share_id, *grant.target_id);
      if (!name) co_return std::unexpected(std::move(name.error()));
      out.name = std::move(*name);
      out.target_id = *grant.target_id;
      break;
    }
  }
  co_return out;
}

boost::asio::awaitable<base::Result<std::vector<AccessGrant>>> list_personal_access_token_grants(
    const KivoClient& client, const std::string& token_id) {
  KIVO_CO_TRY_VOID(check_token_management_allowed(client));
  auto grants = co_await fetch_personal_access_token_access(client, token_id);
  if (!grants) co_return base::fail(std::move(grants.error()).context(kFetchError));
  std::vector<AccessGrant> out;
  for (const api::PersonalAccessTokenShare& g : *grants) {
    // Each grant is awaited before the next one starts, and nothing is kept between them: ten item
    // grants under one parent share mean ten list_items calls.
    auto resolved = co_await resolve_personal_access_token_access(client, g);
    if (!resolved) co_return base::fail(std::move(resolved.error()).context("Error resolving personal access token access"));
    out.push_back(std::move(*resolved));
  }
  co_return out;
}

}  // namespace kivo::personal_access_token
