// Passwords generated for new items under the organization's password
// policy: the request is checked against the policy first and refused when
// the policy does not allow it; it is never adjusted to fit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/api/organization.h"
#include "kivo/api/user.h"
#include "kivo/client_fwd.h"
#include "ostrel/kivo_common/password/password_generator.h"

namespace kivo {

// Where the policy comes from: the stored organization record, the account's
// plan (from the user-access record) and the organization fetch. The core
// client object supplies these; tests script them.
class OrganizationPolicySource {
 public:
  virtual ~OrganizationPolicySource() = default;
  // The stored policy; none when nothing is stored.
  virtual boost::asio::awaitable<base::Result<std::optional<api::OrganizationPasswordPolicy>>>
  load_stored_organization() = 0;
  virtual boost::asio::awaitable<base::Result<api::PlanType>> get_user_access_plan() = 0;
  // None without a request for plans other than the organization plan.
  virtual boost::asio::awaitable<base::Result<std::optional<api::OrganizationPasswordPolicy>>> fetch_organization(
      api::PlanType plan) = 0;
};

// The policy of the account's organization record (permission/organization.h):
// the stored copy, the cached plan type, and the organization fetched (and
// stored) only for the organization plan.
class ClientPolicySource final : public OrganizationPolicySource {
 public:
  explicit ClientPolicySource(const KivoClient& client) : client_(client) {}
  boost::asio::awaitable<base::Result<std::optional<api::OrganizationPasswordPolicy>>> load_stored_organization()
      override;
  boost::asio::awaitable<base::Result<api::PlanType>> get_user_access_plan() override;
  boost::asio::awaitable<base::Result<std::optional<api::OrganizationPasswordPolicy>>> fetch_organization(
      api::PlanType plan) override;

 private:
  const KivoClient& client_;
};

// The generator options as the policy check sees them.
api::PasswordPolicyRequest policy_request_of(const ostrel::kivo_common::PasswordOptions& options);

// The stored policy, else the organization's (none without one). Errors:
// "Error getting organization policy" over the cause, with "Error getting
// user access data" between them when the plan cannot be read.
boost::asio::awaitable<base::Result<std::optional<api::OrganizationPasswordPolicy>>> get_password_policy(
    OrganizationPolicySource& source);

// Checks the request against the policy, if any, then generates. A refusal is
// the policy's own message with no context; generator errors are returned
// unchanged.
boost::asio::awaitable<base::Result<base::SecretString>> generate_policy_password(
    OrganizationPolicySource& source, const ostrel::kivo_common::PasswordOptions& options);

}  // namespace kivo
