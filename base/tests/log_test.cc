/*
 * Checks which texts name a log level, how a filter chooses the level that applies to a target,
 * and the exact text of a formatted line. Level parsing runs as a table of cases through one
 * parameterized test, while the filter and format tests build their own inputs. Times are passed
 * in as microseconds rather than read from a clock, so whole lines can be compared.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace base::log {
namespace {

// `valid` and `want` hold separate answers: `off` is accepted yet yields no level, so it has
// `valid` true and an empty `want`. For a rejected text `want` is not looked at.
struct LevelCase {
  const char* name;
  const char* value;
  bool valid;
  std::optional<Level> want;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class ParseLevel : public testing::TestWithParam<LevelCase> {};

TEST_P(ParseLevel, FollowsTheGrammar) {
  const auto& c = GetParam();
  auto r = parse_level(c.value);
  ASSERT_EQ(r.has_value(), c.valid);
  if (c.valid) {
    EXPECT_EQ(*r, c.want);
  }
}

// Level names may mix upper and lower case, but `off` must be lower case. Numbers run from 1 for
// Error to 5 for Trace and may carry a plus sign and leading zeros, so `+005` reads as 5; 0 is
// rejected and does not mean off.
INSTANTIATE_TEST_SUITE_P(
    All, ParseLevel,
    testing::Values(LevelCase{"Off", "off", true, std::nullopt}, LevelCase{"OffUpper", "OFF", false, std::nullopt},
                    LevelCase{"OffMixed", "Off", false, std::nullopt}, LevelCase{"Empty", "", false, std::nullopt},
                    LevelCase{"Error", "error", true, Level::Error}, LevelCase{"WarnUpper", "WARN", true, Level::Warn},
                    LevelCase{"InfoMixed", "Info", true, Level::Info}, LevelCase{"Debug", "debug", true, Level::Debug},
                    LevelCase{"TraceMixed", "tRaCe", true, Level::Trace}, LevelCase{"One", "1", true, Level::Error},
                    LevelCase{"Three", "3", true, Level::Info}, LevelCase{"Five", "5", true, Level::Trace},
                    LevelCase{"PlusFour", "+4", true, Level::Debug},
                    LevelCase{"LeadingZeros", "0002", true, Level::Warn},
                    LevelCase{"PlusAndZeros", "+005", true, Level::Trace}, LevelCase{"Zero", "0", false, std::nullopt},
                    LevelCase{"Six", "6", false, std::nullopt}, LevelCase{"Minus", "-1", false, std::nullopt},
                    LevelCase{"PlusAlone", "+", false, std::nullopt},
                    LevelCase{"Spaces", " info", false, std::nullopt},
                    LevelCase{"Directive", "kivo=debug", false, std::nullopt},
                    LevelCase{"Warning", "warning", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Filter, LongestPrefixDecides) {
  Filter f(Level::Error);
  f.add("kivo", Level::Debug);
  f.add("kivo_cli::commands", Level::Warn);
  f.add("tavik", std::nullopt);

  // `kivo_db::db` matches `kivo` as plain leading text, with no `::` needed after it, so Debug
  // passes and the finer Trace does not.
  EXPECT_TRUE(f.enabled(Level::Debug, "kivo_db::db"));
  EXPECT_FALSE(f.enabled(Level::Trace, "kivo_db::db"));
  // Both `kivo` and `kivo_cli::commands` match here; the longer one wins although it lets less
  // through.
  EXPECT_TRUE(f.enabled(Level::Warn, "kivo_cli::commands::item"));
  EXPECT_FALSE(f.enabled(Level::Info, "kivo_cli::commands::item"));
  EXPECT_TRUE(f.enabled(Level::Debug, "kivo_cli::main"));
  // An entry without a level silences its targets even for Error, which the filter's default would
  // let through.
  EXPECT_FALSE(f.enabled(Level::Error, "tavik::transport"));
  EXPECT_TRUE(f.enabled(Level::Error, "hyperion"));
  EXPECT_FALSE(f.enabled(Level::Warn, "hyperion"));
}

TEST(Format, LineHoldsStampLevelFileAndMessage) {
  // 2026-12-21T18:49:28.000042Z
  std::int64_t micros = 1797878968LL * 1000000 + 42;
  Format plain{.color = false, .show_target = false, .show_file_line = true};
  // The 42 microseconds past the full second print as `.000042`, padded to six digits.
  EXPECT_EQ(format_line(plain, Level::Info, "kivo_db::db", "kivo-db/src/db.cc", 12, "Connecting", micros),
            "2026-12-21T18:49:28.000042Z  INFO kivo-db/src/db.cc:12: Connecting");
  Format colored{.color = true, .show_target = false, .show_file_line = true};
  std::string line = format_line(colored, Level::Error, "kivo", "f.cc", 1, "boom", micros);
  EXPECT_NE(line.find("\x1b["), std::string::npos);
  EXPECT_NE(line.find("ERROR"), std::string::npos);
  EXPECT_EQ(line.find("kivo:"), std::string::npos);  // the target stays hidden
}

// A message quoting a name from others is one line that drives no terminal,
// whatever the name holds; the colored header keeps its own sequences.
TEST(Format, MessageControlsAreEscaped) {
  std::int64_t micros = 1797878968LL * 1000000;
  const std::string prefix = "2026-12-21T18:49:28.000000Z  WARN f.cc:3: ";
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  // Escaping has to go by code point, not by byte: in UTF-8 the dash U+2014 contains the bytes 80
  // and 94, which as code points would be C1 controls, yet it must stay intact.
  const Case cases[] = {
      {"Plain", "Failed to load key 'work'", "Failed to load key 'work'"},
      {"LineBreakForgesNoRecord", "Failed to load key 'a\nFORGED ERROR'", "Failed to load key 'a\\nFORGED ERROR'"},
      {"EscAndBel", "key '\x1b]52;c;SGk=\x07'", "key '\\u{1b}]52;c;SGk=\\u{7}'"},
      {"CrAndDel", "a\rb\x7f", "a\\rb\\u{7f}"},
      {"C1Controls", "x\u009by\u0085z", "x\\u{9b}y\\u{85}z"},
      {"UnicodeStays", "caf\u00e9 \u2014 ok", "caf\u00e9 \u2014 ok"},
  };
  Format plain{.color = false, .show_target = false, .show_file_line = true};
  Format colored{.color = true, .show_target = true, .show_file_line = true};
  for (const Case& c : cases) {
    EXPECT_EQ(format_line(plain, Level::Warn, "kivo", "f.cc", 3, c.message, micros), prefix + c.want) << c.name;
    std::string line = format_line(colored, Level::Warn, "kivo", "f.cc", 3, c.message, micros);
    // The message follows the header's last color reset, so the tail must equal the same escaped
    // text as in the plain line.
    EXPECT_TRUE(line.ends_with("\x1b[0m " + c.want)) << c.name;
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace base::log
