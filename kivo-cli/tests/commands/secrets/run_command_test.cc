/*
 * Checks how references in an environment list are replaced by fetched values, and how the
 * resolver caches them. The fixture supplies a fake fetcher that answers from a map and records
 * each request, so the tests can assert which references were fetched and in what order, besides
 * the resulting environment. The last test drives a resolver directly to pin down what its cache
 * treats as the same reference and that failures are not kept.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/error_text.h"
#include "base/runtime.h"
#include "commands/secrets/run.h"

namespace kivo::cli {
namespace {

// Tests fill the map of values before they resolve. The record of fetches and the count of
// resolvers add up over a test, so one that resolves more than once clears what it wants to check
// anew.
class RunEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = std::move(*base::Runtime::build(2)); }
  void TearDown() override { runtime_->shutdown(); }

  // Resolves from `values` by reference name, counting the fetches and the
  // resolvers made.
  ResolverFactory factory() {
    // The count goes up when the factory is called, not when it is built, so it stays 0 if the
    // resolution finds nothing to fetch. Both lambdas hold the fixture's pointer, so the fixture
    // must outlive the resolver.
    return [this] {
      ++resolvers_made;
      return std::make_unique<SecretResolver>(
          [this](const SecretReference& reference) -> boost::asio::awaitable<base::Result<base::SecretString>> {
            const std::string name = reference_name(reference);
            // Recorded before the lookup, so that a failed fetch shows up in the list too.
            fetched.push_back(name);
            auto found = values.find(name);
            if (found == values.end()) co_return base::fail("Field 'x' not found in item 'y'");
            co_return base::SecretString(found->second);
          });
    };
  }
  base::Result<std::map<std::string, std::string>> resolve(const std::vector<EnvironmentEntry>& variables,
                                                           const std::unordered_map<std::string, std::string>& refs) {
    auto out = runtime_->block_on(resolve_environment_secrets(factory(), variables, refs));
    if (!out) return std::unexpected(std::move(out.error()));
    std::map<std::string, std::string> sorted;
    // Copying into a sorted map of plain strings makes the comparison independent of the result's
    // iteration order.
    for (const auto& [name, value] : *out) sorted[name] = std::string(value.view());
    return sorted;
  }

  std::unique_ptr<base::Runtime> runtime_;
  std::map<std::string, std::string> values;
  std::vector<std::string> fetched;
  int resolvers_made = 0;
};

TEST_F(RunEnvironmentTest, NothingIsFetchedWithoutReferences) {
  auto env = resolve({{"A", "1"}, {"A", "2"}, {"B", "x kivo://S/I/f"}}, {});
  ASSERT_TRUE(env);
  // The later A wins, and text that merely contains a reference after other characters is passed
  // on unchanged.
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"A", "2"}, {"B", "x kivo://S/I/f"}}));
  EXPECT_EQ(resolvers_made, 0);
}

TEST_F(RunEnvironmentTest, ReferencesResolvedOnceEachInListOrder) {
  values = {{"S:I:password:", "pw"}, {"S:I:totp:code", "123456"}};
  const std::vector<EnvironmentEntry> variables = {
      {"FIRST", "kivo://S/I/password"}, {"PLAIN", "p"},     {"SECOND", "kivo://S/I/password"},
      {"CODE", "kivo://S/I/totp?totp=code"}, {"THIRD", "kivo://S/I/password"}};
  const std::unordered_map<std::string, std::string> refs = {{"FIRST", "kivo://S/I/password"},
                                                             {"SECOND", "kivo://S/I/password"},
                                                             {"CODE", "kivo://S/I/totp?totp=code"},
                                                             {"THIRD", "kivo://S/I/password"}};
  auto env = resolve(variables, refs);
  ASSERT_TRUE(env) << base::format_with_causes(env.error());
  EXPECT_EQ(*env, (std::map<std::string, std::string>{
                      {"FIRST", "pw"}, {"PLAIN", "p"}, {"SECOND", "pw"}, {"CODE", "123456"}, {"THIRD", "pw"}}));
  // Three variables share the password reference but cause one fetch. Each name joins the parts
  // with colons and ends with the totp value, which is empty for the password.
  EXPECT_EQ(fetched, (std::vector<std::string>{"S:I:password:", "S:I:totp:code"}));
  EXPECT_EQ(resolvers_made, 1);
}

TEST_F(RunEnvironmentTest, AVariableOfTwoOccurrencesTakesItsLastReference) {
  values = {{"S:I:a:", "first"}, {"S:I:b:", "second"}};
  // An env file with the same name twice: the map holds the later reference;
  // the earlier occurrence is visited too, but its text is not the map's.
  const std::vector<EnvironmentEntry> variables = {{"A", "kivo://S/I/a"}, {"A", "kivo://S/I/b"}};
  auto env = resolve(variables, {{"A", "kivo://S/I/b"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::map<std::string, std::string>{{"A", "second"}}));
  // A value exists for the earlier reference as well, so fetching it by mistake would not fail the
  // resolution; it would show only in this list.
  EXPECT_EQ(fetched, std::vector<std::string>{"S:I:b:"});
}

TEST_F(RunEnvironmentTest, TheFirstFailureStopsTheResolution) {
  values = {{"S:I:a:", "1"}, {"S:I:c:", "3"}};
  const std::vector<EnvironmentEntry> variables = {{"A", "kivo://S/I/a"}, {"B", "kivo://S/I/b"}, {"C", "kivo://S/I/c"}};
  auto env = resolve(variables, {{"A", "kivo://S/I/a"}, {"B", "kivo://S/I/b"}, {"C", "kivo://S/I/c"}});
  ASSERT_FALSE(env);
  // Three levels of error are joined from the outermost inwards. The doubled colon is no separator
  // of its own: the name S:I:b: ends with one.
  EXPECT_EQ(base::format_with_causes(env.error()),
            "Failed to resolve secret kivo://S/I/b in variable B: Failed to fetch secret for S:I:b:: Field 'x' not "
            "found in item 'y'");
  // C has a value to return but is missing here, which shows that nothing after the failure in B
  // was fetched.
  EXPECT_EQ(fetched, (std::vector<std::string>{"S:I:a:", "S:I:b:"}));

  // A failed reference is fetched again when met again.
  fetched.clear();
  auto again = resolve({{"B", "kivo://S/I/b"}, {"B2", "kivo://S/I/b"}}, {{"B", "kivo://S/I/b"}, {"B2", "kivo://S/I/b"}});
  ASSERT_FALSE(again);
  // The one fetch is B's: its failure ends the resolution before B2 is reached.
  EXPECT_EQ(fetched.size(), 1u);

  auto unparsable = resolve({{"X", "kivo://S/"}}, {{"X", "kivo://S/"}});
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "Invalid secret reference in X: kivo://S/");
}

TEST(SecretResolverCache, KeyedByTheFourPartsAndOnlySuccesses) {
  auto runtime = std::move(*base::Runtime::build(2));
  int calls = 0;
  bool fail_next = true;
  SecretResolver resolver([&](const SecretReference& reference) -> boost::asio::awaitable<base::Result<base::SecretString>> {
    ++calls;
    // Only the first call fails, so the same reference can be tried again and then succeed.
    if (fail_next) {
      fail_next = false;
      co_return base::fail("down");
    }
    co_return base::SecretString(reference_name(reference));
  });
  auto resolve = [&](std::string_view text) {
    return runtime->block_on(resolver.resolve(*parse_secret_reference(text)));
  };
  auto failed = resolve("kivo://a/b/c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(base::format_with_causes(failed.error()), "Failed to fetch secret for a:b:c:: down");
  EXPECT_EQ(resolve("kivo://a/b/c")->view(), "a:b:c:");
  EXPECT_EQ(resolve("kivo://a/b/c#again")->view(), "a:b:c:");
  // The first call failed and the second fetched the value. The third differs only in its
  // fragment, which is not part of the key, and was answered from the cache.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(resolve("kivo://a/b/c?totp=code")->view(), "a:b:c:code");
  EXPECT_EQ(resolve("kivo://a/b/c?totp=uri")->view(), "a:b:c:uri");
  EXPECT_EQ(resolve("kivo://a%3Ab/c/f")->view(), "a:b:c:f:");
  // Both this and the previous reference are named a:b:c:f:, but their parts differ: a:b, c, f
  // against a, b:c, f. A cache keyed by the joined name would confuse them; the count of 6 shows
  // that each was fetched.
  EXPECT_EQ(resolve("kivo://a/b:c/f")->view(), "a:b:c:f:");
  EXPECT_EQ(calls, 6);
  runtime->shutdown();
}

}  // namespace
}  // namespace kivo::cli
