/*
 * Checks how errors gather context, how a typed payload is found again, and how a chain is printed
 * as a report. Report cases are built innermost message first and compared with the full text,
 * down to spaces and line ends. The remaining tests follow payloads through layers of context and
 * failures through functions that return a `Result`.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct SessionInvalidated {};
struct ApiCode {
  int code;
};

// The first message becomes the root error and each later one wraps what was built so far, so
// {"inner", "middle", "outer"} reports `outer` with the causes `middle` and then `inner`. The list
// must not be empty, since the result is dereferenced without a check.
Error chain(std::initializer_list<std::string> messages_inner_first) {
  std::optional<Error> e;
  for (const auto& m : messages_inner_first) {
    e = e ? std::move(*e).context(m) : Error(m);
  }
  return *e;
}

struct ReportCase {
  const char* name;
  Error error;
  const char* want;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ErrorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, FormatsExactly) { EXPECT_EQ(format_error_report(GetParam().error), GetParam().want); }

// A single cause is printed without a number; from two on they count from 0, outermost first.
// Numbers are right-aligned in five columns, so `10` starts one column before `9`, and further
// lines of a numbered cause are indented by seven to line up with its text.
INSTANTIATE_TEST_SUITE_P(
    All, ErrorReport,
    testing::Values(
        ReportCase{"NoCause", Error("Vault not found"), "Error: Vault not found\n"},
        ReportCase{"OneCause", chain({"404 Not Found", "Error listing shares"}),
                   "Error: Error listing shares\n\nCaused by:\n    404 Not Found\n"},
        ReportCase{"TwoCauses", chain({"inner", "middle", "outer"}),
                   "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
        ReportCase{"MultiLineSingleCause", chain({"line one\nline two", "outer"}),
                   "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        ReportCase{"MultiLineNumbered", chain({"deep", "a\nb", "outer"}),
                   "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: deep\n"},
        ReportCase{"ElevenCauses", chain({"c10", "c9", "c8", "c7", "c6", "c5", "c4", "c3", "c2", "c1", "c0", "top"}),
                   "Error: top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
                   "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorChain, FindsTagsAnywhereInTheChain) {
  Error e = Error::of(SessionInvalidated{}, "session gone").context("Error listing items").context("Error: run");
  // The payload sits two layers down: `is` and `find` search the causes too, while `payload` looks
  // at the outermost error alone.
  EXPECT_TRUE(e.is<SessionInvalidated>());
  EXPECT_FALSE(e.is<ApiCode>());

  Error coded = Error::of(ApiCode{2501}, "Not found").context("Error getting share");
  ASSERT_NE(coded.find<ApiCode>(), nullptr);
  EXPECT_EQ(coded.find<ApiCode>()->code, 2501);
  EXPECT_EQ(coded.payload<ApiCode>(), nullptr);  // only the cause carries it
}

TEST(ErrorChain, ContextOfTagsTheOuterError) {
  // Here the payload belongs to the new outer error, and the untagged `io` becomes its cause.
  Error e = Error("io").context_of(ApiCode{7}, "outer");
  EXPECT_EQ(e.message(), "outer");
  ASSERT_NE(e.payload<ApiCode>(), nullptr);
  EXPECT_EQ(e.cause()->message(), "io");
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure this returns the error from `doubled` at once, so the multiplication sees only
  // positive values.
  int x = KIVO_TRY(parse_positive(v));
  return x * 2;
}

TEST(ErrorChain, TryPropagates) {
  EXPECT_EQ(doubled(4).value(), 8);
  ASSERT_FALSE(doubled(-1).has_value());
  EXPECT_EQ(doubled(-1).error().message(), "not positive");
  auto wrapped = with_context(doubled(0), "Error doubling");
  EXPECT_EQ(format_error_report(wrapped.error()), "Error: Error doubling\n\nCaused by:\n    not positive\n");
}

}  // namespace
}  // namespace base
