/*
 * Checks how a command's result becomes an exit status and a report, and which log records pass
 * the filter built from two optional level settings. Each row of the filter table becomes one
 * test, which builds a filter and asks it about one level and target. Refused settings are tested
 * apart, since they yield an error and no filter.
 */
#include <gtest/gtest.h>

#include "cli_main.h"
#include "kivo/session/invalidated.h"
#include "logs.h"

namespace kivo::cli {
namespace {

TEST(Outcome, StatusAndReport) {
  EXPECT_EQ(outcome_of({}).status, 0);
  EXPECT_EQ(outcome_of({}).report, "");
  // The context added last becomes the headline, and the error it wraps is listed below it,
  // indented by four spaces.
  base::Result<void> failed = base::fail(base::Error("404 Not Found").context("Error listing shares"));
  auto o = outcome_of(failed);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.report, "Error: Error listing shares\n\nCaused by:\n    404 Not Found\n");
}

TEST(Outcome, SessionInvalidatedIsFoundDeepInTheChain) {
  // The typed error lies under two contexts, so a look at the outermost layer alone would miss it.
  base::Error e = base::Error::of(SessionInvalidatedError{}, "Session invalidated")
                      .context("Error listing items")
                      .context("Error running command");
  EXPECT_TRUE(e.is<SessionInvalidatedError>());
}

struct FilterCase {
  // Also serves as the test's name, so it must be unique and made of letters and digits.
  const char* name;
  // No value means the variable is unset; an empty string is a value, and is refused.
  std::optional<std::string> tavik, kivo;
  std::string_view target;
  base::log::Level level;
  bool want;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class LogFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, Admits) {
  const auto& c = GetParam();
  auto f = build_log_filter(c.tavik, c.kivo);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->enabled(c.level, c.target), c.want);
}

using L = base::log::Level;
// The rows also fix that "off" for kivo keeps its errors, and that "3" and "Info" both mean info.
INSTANTIATE_TEST_SUITE_P(
    All, LogFilter,
    testing::Values(FilterCase{"DefaultOwnErrors", {}, {}, "kivo_cli::main", L::Error, true},
                    FilterCase{"DefaultNoOwnWarn", {}, {}, "kivo_cli::main", L::Warn, false},
                    FilterCase{"DefaultTavikOff", {}, {}, "tavik::transport", L::Error, false},
                    FilterCase{"DefaultOtherErrors", {}, {}, "sqlcipher", L::Error, true},
                    FilterCase{"KivoDebugCoversDb", {}, "debug", "kivo_db::db", L::Debug, true},
                    FilterCase{"KivoDebugNotTavik", {}, "debug", "tavik::client", L::Error, false},
                    FilterCase{"KivoOffKeepsErrors", {}, "off", "kivo::share", L::Error, true},
                    FilterCase{"TavikTrace", "trace", {}, "tavik::transport", L::Trace, true},
                    FilterCase{"KivoThreeIsInfo", {}, "3", "kivo_fs", L::Info, true},
                    FilterCase{"KivoInfoNotDebug", {}, "Info", "kivo_fs", L::Debug, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFilter, InvalidValuesNameTheVariableTavikFirst) {
  // Both values are bad here, yet only the first variable is named.
  auto both = build_log_filter("OFF", "");
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "invalid TAVIK_LOG_LEVEL");
  for (const char* bad : {"OFF", "0", "6", ""}) {
    auto r = build_log_filter(std::nullopt, std::string(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid KIVO_LOG_LEVEL");
  }
}

}  // namespace
}  // namespace kivo::cli
