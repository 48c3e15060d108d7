/*
 * Fetches, stores and looks up the account's organization record. A fetch writes the record to
 * policy storage, and the lookup reads storage first, so one successful fetch serves later
 * lookups. Storage is obtained from the client's features on each use.
 */
#include "kivo/permission/organization.h"

#include "base/json.h"
#include "kivo/account/user_access.h"
#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/host/client_features.h"
#include "kivo/host/storage.h"

namespace kivo {

namespace {

// Two steps that can each fail: opening the data storage, then getting the policy part of it.
boost::asio::awaitable<base::Result<std::shared_ptr<OrganizationPolicyStorage>>> policy_storage(
    const KivoClient& client) {
  auto storage = co_await client_features(client)->data_storage();
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  co_return co_await (*storage)->get_organization_policy_storage();
}

}  // namespace

// Does not look at the plan; callers that want to skip other plans must test it first, as
// get_organization does.
boost::asio::awaitable<base::Result<api::OrganizationInfo>> fetch_organization(const KivoClient& client) {
  auto sent = co_await send_api_request(client, tavik::new_request(tavik::Method::Get, "kivo/v1/organization"));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Error fetching organization policy"));
  auto parsed = check_api_response<api::GetOrganizationResponse>(std::move(sent), StatusForm::NumberAndReason);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto storage = co_await policy_storage(client);
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  // Storing comes before the move below, which empties the record. A failed write fails the whole
  // call even though the server answered.
  if (auto stored = co_await (*storage)->store_policy(parsed->organization); !stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return std::move(parsed->organization);
}

// An empty optional means that nothing is stored, which is not an error.
boost::asio::awaitable<base::Result<std::optional<api::OrganizationInfo>>> load_stored_organization(
    const KivoClient& client) {
  auto storage = co_await policy_storage(client);
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  co_return co_await (*storage)->get_policy();
}

boost::asio::awaitable<base::Result<std::optional<api::OrganizationInfo>>> get_organization(const KivoClient& client) {
  auto stored = co_await load_stored_organization(client);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Returned as it is, with no check of its age.
  if (*stored) co_return std::move(*stored);
  auto plan = co_await get_plan_type(client);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // For other plans the answer is "no organization", reached without a request and without storing
  // anything, so the plan is looked up again next time.
  if (*plan != api::PlanType::Business) co_return std::optional<api::OrganizationInfo>{};
  auto fetched = co_await fetch_organization(client);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return std::optional<api::OrganizationInfo>(std::move(*fetched));
}

}  // namespace kivo
