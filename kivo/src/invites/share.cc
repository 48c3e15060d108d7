#include "kivo/invites/share.h"

#include <fmt/format.h>

#include <optional>

#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/api/share.h"
#include "kivo/client_access.h"
#include "kivo/invites/create.h"
#include "kivo/permission/permission.h"

namespace kivo {

namespace {

struct BatchTexts {
  const char* body_error;
  const char* send_error;
  const char* outer;
};

template <class Body>
boost::asio::awaitable<base::Result<void>> post_batch(const KivoClient& client, base::Result<tavik::HttpReq> request,
                                                      const Body& body, BatchTexts texts) {
  auto run = [&]() -> boost::asio::awaitable<base::Result<void>> {
    if (!request) co_return base::fail(std::move(request.error()).context(texts.body_error));
    tavik::HttpReq with_body = tavik::set_json_body(std::move(*request), body);
    auto sent = co_await send_api_request(client, std::move(with_body));
    if (!sent) co_return base::fail(std::move(sent.error()).context(texts.send_error));
    auto answer = check_api_response<api::CreateInvitesResponse>(std::move(sent), StatusForm::NumberAndReason);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->code != api::kSuccessCode) co_return base::fail(fmt::format("Received invalid code {}", answer->code));
    co_return base::Result<void>{};
  };
  auto task = run();
  auto posted = co_await std::move(task);
  if (!posted) co_return base::fail(std::move(posted.error()).context(texts.outer));
  co_return base::Result<void>{};
}

constexpr BatchTexts kExistingUserTexts{"Error creating invites request", "Error sending invite request",
                                        "Error sending existing user invite"};
constexpr BatchTexts kNewUserTexts{"Error creating new user invites request", "Error sending new user invite request",
                                   "Error sending new user invite"};

}  // namespace

boost::asio::awaitable<base::Result<void>> send_share_invites(const KivoClient& client, std::string share_id,
                                                              InviteRequest invites) {
  if (auto* existing = std::get_if<InviteUsersRequest>(&invites.value)) {
    auto request = tavik::new_request(tavik::Method::Post, "/kivo/v1/share/{}/invite/batch", {share_id});
    co_return co_await post_batch(client, std::move(request), *existing, kExistingUserTexts);
  }
  auto request = tavik::new_request(tavik::Method::Post, "/kivo/v1/share/{}/invite/new_user/batch", {share_id});
  co_return co_await post_batch(client, std::move(request), std::get<InviteNewUsersRequest>(invites.value),
                                kNewUserTexts);
}

namespace {

// The target of one sharing, and what its failure to send is called.
struct ShareTargetItem {
  std::optional<std::string> item_id;
  const char* send_failure;
};

boost::asio::awaitable<base::Result<void>> share_target(const KivoClient& client, std::string share_id,
                                                        std::string email, api::ShareRole role,
                                                        ShareTargetItem target) {
  auto allowed = co_await check_permission(client, PermissionOperation::of(PermissionOperation::Kind::ShareTarget));
  if (!allowed) co_return allowed;
  auto invites = co_await create_invite(client, share_id, std::move(email), std::move(role), std::move(target.item_id),
                                        std::nullopt);
  if (!invites) co_return base::fail(std::move(invites.error()).context("Error creating invite to vault request"));
  auto sent = co_await send_share_invites(client, std::move(share_id), std::move(*invites));
  if (!sent) co_return base::fail(std::move(sent.error()).context(target.send_failure));
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<void>> share_target_with_group(const KivoClient& client, std::string share_id,
                                                                   const api::GroupListEntry& group,
                                                                   api::ShareRole role, ShareTargetItem target) {
  auto allowed = co_await check_permission(client, PermissionOperation::of(PermissionOperation::Kind::ShareTarget));
  if (!allowed) co_return allowed;
  GroupSelector by_id{GroupSelector::Kind::Id, group.id};
  auto email = co_await get_group_invite_target(client, std::move(by_id));
  if (!email) co_return std::unexpected(std::move(email.error()));
  auto task = share_target(client, std::move(share_id), std::move(*email), std::move(role), std::move(target));
  co_return co_await std::move(task);
}

constexpr const char* kVaultSendFailure = "Error sending invite request";
constexpr const char* kItemSendFailure = "Error sending invite to item request";

}  // namespace

boost::asio::awaitable<base::Result<void>> share_vault(const KivoClient& client, std::string share_id,
                                                       std::string email, api::ShareRole role) {
  ShareTargetItem target{std::nullopt, kVaultSendFailure};
  auto task = share_target(client, std::move(share_id), std::move(email), std::move(role), std::move(target));
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> share_vault_with_group(const KivoClient& client, std::string share_id,
                                                                  const api::GroupListEntry& group,
                                                                  api::ShareRole role) {
  ShareTargetItem target{std::nullopt, kVaultSendFailure};
  auto task = share_target_with_group(client, std::move(share_id), group, std::move(role), std::move(target));
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> share_item(const KivoClient& client, std::string share_id,
                                                      std::string item_id, std::string email, api::ShareRole role) {
  ShareTargetItem target{std::move(item_id), kItemSendFailure};
  auto task = share_target(client, std::move(share_id), std::move(email), std::move(role), std::move(target));
  co_return co_await std::move(task);
}

boost::asio::awaitable<base::Result<void>> share_item_with_group(const KivoClient& client, std::string share_id,
                                                                 std::string item_id,
                                                                 const api::GroupListEntry& group,
                                                                 api::ShareRole role) {
  ShareTargetItem target{std::move(item_id), kItemSendFailure};
  auto task = share_target_with_group(client, std::move(share_id), group, std::move(role), std::move(target));
  co_return co_await std::move(task);
}

}  // namespace kivo
