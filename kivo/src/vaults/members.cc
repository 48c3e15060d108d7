/*
 * Lists the members of a share or of one item in it, and changes or removes a member. Both
 * listings build a MemberListing and run through list_members, which fetches page after page and
 * converts the records once the last page is in. The two changing calls first load the share with
 * managed_share, which also checks permission, then send their request and invalidate the share
 * cache. share_members_json renders a finished listing as indented JSON.
 */
#include "kivo/vaults/members.h"

#include <optional>

#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/client_access.h"
#include "kivo/permission/role.h"
#include "kivo/shares/list.h"

namespace kivo {

namespace {

// Loads the share and lets it through if require_share_permission accepts it. Callers that change
// members must go through here before they send anything.
boost::asio::awaitable<base::Result<Share>> managed_share(const KivoClient& client, std::string share_id) {
  auto share = co_await get_share(client, std::move(share_id));
  if (!share) co_return base::fail(std::move(share.error()).context("Error getting share"));
  if (auto allowed = require_share_permission(*share, 0); !allowed) co_return std::unexpected(std::move(allowed.error()));
  co_return std::move(*share);
}

// Where one listing reads its pages, and the context of its failures.
struct MemberListing {
  std::string share_id;
  // Selects the endpoint in fetch_member_page: set, it lists the item's members; unset, those of
  // the whole share.
  std::optional<std::string> item_id;  // the members of one item of the vault
  // Not owned. The callers pass string literals, which outlive the listing.
  const char* failure;
};

// Fetches one page. since is the cursor returned with the previous page and is unset for the
// first. The references must stay valid across the awaits, which holds because list_members keeps
// all of them in its own frame or parameters.
boost::asio::awaitable<base::Result<api::ShareMembersResponse>> fetch_member_page(
    const KivoClient& client, const MemberListing& listing, const std::optional<std::string>& since) {
  auto request = listing.item_id
                     ? tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/user/item/{}",
                                          {listing.share_id, *listing.item_id})
                     : tavik::new_request(tavik::Method::Get, "/kivo/v1/share/{}/user", {listing.share_id});
  if (!request) co_return base::fail(std::move(request.error()).context(listing.failure));
  tavik::HttpReq req = std::move(*request);
  // The first request carries no Since parameter at all, rather than an empty one.
  if (since) req = tavik::add_request_params(std::move(req), "Since", std::string_view(*since));
  auto sent = co_await send_api_request(client, std::move(req));
  if (!sent) co_return base::fail(std::move(sent.error()).context(listing.failure));
  co_return check_api_response<api::ShareMembersResponse>(std::move(sent), StatusForm::NumberAndReason);
}

// listing is taken by value so that it lives in the coroutine frame for as long as pages are being
// fetched.
boost::asio::awaitable<base::Result<std::vector<api::ShareMember>>> list_members(const KivoClient& client,
                                                                                MemberListing listing) {
  std::vector<api::ShareMemberResponse> records;
  std::optional<std::string> since;
  while (true) {
    auto page = co_await fetch_member_page(client, listing, since);
    if (!page) co_return base::fail(std::move(page.error()).context(listing.failure));
    // A page with fewer than kMemberPageSize records is taken as the last, so a listing that fits
    // in one short page costs one request. A page that is exactly full leads to another request if
    // it came with a cursor.
    const std::size_t count = page->shares.size();
    for (auto& m : page->shares) records.push_back(std::move(m));
    // An empty cursor would ask for the first page again: it ends the listing.
    if (count < kMemberPageSize || !page->last_token || page->last_token->empty()) break;
    since = std::move(page->last_token);
  }
  std::vector<api::ShareMember> members;
  members.reserve(records.size());
  for (auto& r : records) {
    // One record that cannot be converted fails the whole listing; no partial list is returned.
    auto member = api::share_member_from_response(std::move(r));
    if (!member) {
      co_return base::fail(std::move(member.error()).context("Error converting ShareMemberResponse to ShareMember"));
    }
    members.push_back(std::move(*member));
  }
  co_return members;
}

}  // namespace

// Writes an array with one object per member, in the order given; an empty span gives an empty
// array. The key names are the output format that readers of this JSON depend on.
std::string share_members_json(std::span<const api::ShareMember> members) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_array();
  for (const api::ShareMember& m : members) {
    w.begin_object();
    w.key("member_share_id");
    w.string(m.share_id);
    w.key("email");
    w.string(m.email);
    w.key("name");
    w.string(m.name);
    w.key("is_group_share");
    w.boolean(m.is_group_share);
    w.key("role");
    // Writes the value for the "role" key just above, so the two calls must stay together.
    write_share_role_json(w, m.role);
    w.key("target_type");
    w.string(api::target_type_name(m.target_type));
    w.end_object();
  }
  w.end_array();
  return w.take();
}

boost::asio::awaitable<base::Result<std::vector<api::ShareMember>>> list_share_members(const KivoClient& client,
                                                                                      std::string share_id) {
  // With no item id the listing covers the share itself.
  MemberListing listing{std::move(share_id), std::nullopt, "Error fetching share members"};
  auto task = list_members(client, std::move(listing));
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<std::vector<api::ShareMember>>> list_item_members(const KivoClient& client,
                                                                                     std::string share_id,
                                                                                     std::string item_id) {
  MemberListing listing{std::move(share_id), std::move(item_id), "Error fetching item members"};
  auto task = list_members(client, std::move(listing));
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> update_share_member_role(const KivoClient& client, std::string share_id,
                                                                    std::string member_share_id,
                                                                    api::ShareRole role) {
  // The loaded share is not used further; the call is made for its checks, and its error is
  // returned without added context.
  auto share = co_await managed_share(client, share_id);
  if (!share) co_return std::unexpected(std::move(share.error()));
  auto request = tavik::new_request(tavik::Method::Put, "/kivo/v1/share/{}/user/{}", {share_id, member_share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Failed to create update member request"));
  // The role is sent as its id, and the body's second field stays unset.
  api::UpdateShareMemberRoleRequest body{role.share_role_id(), std::nullopt};
  tavik::HttpReq with_body = tavik::set_json_body(std::move(*request), body);
  auto sent = co_await send_api_request(client, std::move(with_body));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to send update member request"));
  // A refused change returns here, before the cache is touched.
  if (auto checked = check_code_answer(std::move(sent), StatusForm::NumberAndReason); !checked) co_return checked;
  // Cached shares may still reflect the old role, so they are dropped after the server has
  // accepted the change.
  co_await invalidate_share_cache(client);
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> remove_share_member(const KivoClient& client, std::string share_id,
                                                               std::string member_share_id) {
  // The same gate as for a role change: no request is built unless the share loads and passes.
  auto share = co_await managed_share(client, share_id);
  if (!share) co_return std::unexpected(std::move(share.error()));
  auto request = tavik::new_request(tavik::Method::Delete, "/kivo/v1/share/{}/user/{}", {share_id, member_share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Failed to send remove member request"));
  auto sent = co_await send_api_request(client, std::move(*request));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to send remove member request"));
  if (auto checked = check_code_answer(std::move(sent), StatusForm::NumberAndReason); !checked) co_return checked;
  // Reached after an accepted removal alone; a failed one leaves the cache in place.
  co_await invalidate_share_cache(client);
  co_return base::Result<void>{};
}

}  // namespace kivo
