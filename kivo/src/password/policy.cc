/*
 * Generates passwords that respect the organization's password policy. The policy is looked up
 * through a source object, first in local storage and then, if nothing is stored, on the server
 * for business plans. The options are turned into a policy request and checked before anything is
 * generated. An account without a policy gets a password straight from its options.
 */
#include "kivo/password/policy.h"

#include <variant>

#include "kivo/account/user_access.h"
#include "kivo/permission/organization.h"

namespace kivo {

namespace kc = ostrel::kivo_common;

// Three outcomes: an error when storage fails, an empty optional when no organization is stored,
// and otherwise its policy.
boost::asio::awaitable<base::Result<std::optional<api::OrganizationPasswordPolicy>>>
ClientPolicySource::load_stored_organization() {
  // The qualifier is needed: inside this class the bare name would find the member itself, not the
  // free function.
  auto stored = co_await kivo::load_stored_organization(client_);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::optional<api::OrganizationPasswordPolicy>{};
  co_return std::optional<api::OrganizationPasswordPolicy>(std::move((*stored)->settings.password_policy));
}

boost::asio::awaitable<base::Result<api::PlanType>> ClientPolicySource::get_user_access_plan() {
  co_return co_await get_plan_type(client_);
}

boost::asio::awaitable<base::Result<std::optional<api::OrganizationPasswordPolicy>>>
ClientPolicySource::fetch_organization(api::PlanType plan) {
  // Other plans get an empty optional without a request.
  if (plan != api::PlanType::Business) co_return std::optional<api::OrganizationPasswordPolicy>{};
  auto fetched = co_await kivo::fetch_organization(client_);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return std::optional<api::OrganizationPasswordPolicy>(std::move(fetched->settings.password_policy));
}

// Translates generator options into the form the policy check reads. For a random password
// `length` counts characters, for a passphrase it counts words: four capitalised words give kind
// Memorable, length 4 and `capitalize` set.
api::PasswordPolicyRequest policy_request_of(const kc::PasswordOptions& options) {
  api::PasswordPolicyRequest request;
  if (const auto* random = std::get_if<kc::RandomPasswordOptions>(&options)) {
    request.kind = api::PasswordPolicyRequest::Kind::Random;
    // Lengths beyond the signed 32-bit range compare as its largest value.
    request.length = static_cast<std::int32_t>(std::min<std::uint32_t>(random->length, INT32_MAX));
    request.include_numbers = random->numbers;
    request.include_uppercase = random->uppercase_letters;
    request.include_symbols = random->symbols;
  } else {
    // The uppercase and symbol flags have no counterpart in a passphrase and keep their defaults.
    const auto& words = std::get<kc::PassphraseOptions>(options);
    request.kind = api::PasswordPolicyRequest::Kind::Memorable;
    request.length = static_cast<std::int32_t>(std::min<std::uint32_t>(words.count, INT32_MAX));
    request.include_numbers = words.include_numbers;
    request.capitalize = words.capitalise;
  }
  return request;
}

boost::asio::awaitable<base::Result<std::optional<api::OrganizationPasswordPolicy>>> get_password_policy(
    OrganizationPolicySource& source) {
  constexpr const char* kContext = "Error getting organization policy";
  auto stored = co_await source.load_stored_organization();
  if (!stored) co_return base::fail(std::move(stored.error()).context(kContext));
  // A stored policy ends the lookup, so neither the plan nor the server is asked.
  if (stored->has_value()) co_return std::move(*stored);
  auto plan = co_await source.get_user_access_plan();
  if (!plan) co_return base::fail(std::move(plan.error()).context("Error getting user access data").context(kContext));
  auto fetched = co_await source.fetch_organization(*plan);
  if (!fetched) co_return base::fail(std::move(fetched.error()).context(kContext));
  co_return std::move(*fetched);
}

// A failed policy lookup stops generation, which keeps a storage or network error from being
// treated as "no policy".
boost::asio::awaitable<base::Result<base::SecretString>> generate_policy_password(
    OrganizationPolicySource& source, const kc::PasswordOptions& options) {
  auto policy = co_await get_password_policy(source);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  if (policy->has_value()) {
    auto allowed = api::check_password_policy(policy_request_of(options), **policy);
    // Options that break the policy are refused with the check's error; they are not adjusted to
    // fit.
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  }
  co_return kc::generate_password(options);
}

}  // namespace kivo
