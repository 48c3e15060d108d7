#include <gtest/gtest.h>

#include "base/runtime.h"
#include "base/testing/error_chain.h"
#include "kivo/password/policy.h"

namespace kivo {
namespace {

namespace asio = boost::asio;
namespace kc = ostrel::kivo_common;
using Policy = api::OrganizationPasswordPolicy;

class ScriptedPolicySource final : public OrganizationPolicySource {
 public:
  base::Result<std::optional<Policy>> stored = std::optional<Policy>{};
  base::Result<api::PlanType> plan = api::PlanType::Free;
  base::Result<std::optional<Policy>> fetched = std::optional<Policy>{};
  int plan_reads = 0, fetches = 0;

  asio::awaitable<base::Result<std::optional<Policy>>> load_stored_organization() override { co_return stored; }
  asio::awaitable<base::Result<api::PlanType>> get_user_access_plan() override {
    ++plan_reads;
    co_return plan;
  }
  asio::awaitable<base::Result<std::optional<Policy>>> fetch_organization(api::PlanType p) override {
    ++fetches;
    if (p != api::PlanType::Business) co_return std::optional<Policy>{};
    co_return fetched;
  }
};

using base::testing::chain;

class PolicyPasswordTest : public testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*base::Runtime::build(2, 2)); }
  void TearDown() override { rt_->shutdown(); }
  base::Result<base::SecretString> generate(ScriptedPolicySource& source, const kc::PasswordOptions& options) {
    return rt_->block_on(generate_policy_password(source, options));
  }
  std::unique_ptr<base::Runtime> rt_;
};

TEST_F(PolicyPasswordTest, PolicyDecidesBeforeGenerating) {
  Policy min12;
  min12.random_password_min_length = 12;
  Policy no_memorable;
  no_memorable.memorable_password_allowed = false;
  no_memorable.memorable_password_min_words = 3;
  Policy symbols;
  symbols.random_password_must_include_symbols = true;

  struct Case {
    const char* name;
    std::optional<Policy> stored;
    std::optional<Policy> organization;  // fetched for a business plan
    kc::PasswordOptions options;
    std::string error;      // empty: generated
    std::size_t length;     // of the generated text, when counted in characters
  } cases[] = {
      {"no policy anywhere", std::nullopt, std::nullopt, kc::RandomPasswordOptions{10, true, true, true}, "", 10},
      {"stored minimum refuses", min12, std::nullopt, kc::RandomPasswordOptions{10, true, true, true},
       "Your organization requires random passwords to be at least 12 characters long", 0},
      {"stored minimum met exactly", min12, std::nullopt, kc::RandomPasswordOptions{12, true, true, true}, "", 12},
      {"fetched minimum refuses", std::nullopt, min12, kc::RandomPasswordOptions{10, true, true, true},
       "Your organization requires random passwords to be at least 12 characters long", 0},
      {"memorable forbidden whatever the count", no_memorable, std::nullopt, kc::PassphraseOptions{1},
       "Your organization does not allow generating memorable passwords", 0},
      {"symbols required", symbols, std::nullopt, kc::RandomPasswordOptions{16, true, true, false},
       "Your organization requires random passwords to include symbols", 0},
      {"random rules do not touch passphrases", symbols, std::nullopt, kc::PassphraseOptions{4}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPolicySource source;
    source.stored = c.stored;
    if (c.organization) {
      source.plan = api::PlanType::Business;
      source.fetched = c.organization;
    }
    auto r = generate(source, c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << chain(r.error());
      if (c.length) { EXPECT_EQ(r->size(), c.length); }
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(chain(r.error()), c.error);  // the policy's own message, no context
    }
    // With a stored policy nothing else is asked.
    EXPECT_EQ(source.plan_reads, c.stored ? 0 : 1);
    EXPECT_EQ(source.fetches, c.stored ? 0 : 1);
  }
}

TEST_F(PolicyPasswordTest, PolicySourceFailures) {
  struct Case {
    const char* name;
    int failing;  // 0 stored, 1 plan, 2 fetch
    std::string error;
  } cases[] = {
      {"stored", 0, "Error getting organization policy / db locked"},
      {"plan", 1, "Error getting organization policy / Error getting user access data / db locked"},
      {"fetch", 2, "Error getting organization policy / db locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPolicySource source;
    source.plan = api::PlanType::Business;
    if (c.failing == 0) source.stored = base::fail("db locked");
    if (c.failing == 1) source.plan = base::fail("db locked");
    if (c.failing == 2) source.fetched = base::fail("db locked");
    auto r = generate(source, kc::RandomPasswordOptions{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(chain(r.error()), c.error);
  }
}

TEST(PolicyRequestTest, OptionsAsTheCheckSeesThem) {
  auto random = policy_request_of(kc::RandomPasswordOptions{20, false, true, false});
  EXPECT_EQ(random.kind, api::PasswordPolicyRequest::Kind::Random);
  EXPECT_EQ(random.length, 20);
  EXPECT_FALSE(random.include_numbers);
  EXPECT_TRUE(random.include_uppercase);
  EXPECT_FALSE(random.include_symbols);
  auto words = policy_request_of(kc::PassphraseOptions{6, kc::WordSeparator::Spaces, false, true});
  EXPECT_EQ(words.kind, api::PasswordPolicyRequest::Kind::Memorable);
  EXPECT_EQ(words.length, 6);
  EXPECT_FALSE(words.capitalize);
  EXPECT_TRUE(words.include_numbers);
}

}  // namespace
}  // namespace kivo
