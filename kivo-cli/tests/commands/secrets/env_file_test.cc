/*
 * Covers the env file parser, the layering of files over the process environment, and the scan for
 * secret references in the resulting variables. Parsing is tested on text in memory, with warnings
 * gathered through a callback; loading uses real files in a temporary directory made anew for each
 * test. A bad line causes a warning and parsing goes on, whereas an unreadable file ends the
 * loading with an error. The reference scan gathers its errors and returns them together.
 */
#include "commands/secrets/env_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/error_text.h"
#include "base/test_temp.h"

namespace kivo::cli {
namespace {

using Entries = std::vector<EnvironmentEntry>;

// The brackets make an empty value or stray spaces visible: A without a value reads "A=[] ".
std::string entries_text(const Entries& entries) {
  std::string out;
  for (const auto& e : entries) out += e.name + "=[" + e.value + "] ";
  return out;
}

struct ParseCase {
  std::string name;
  std::string text;
  std::string want;  // entries_text of the entries
  std::string warnings;
};

TEST(EnvFileGrammar, EntriesAndWarnings) {
  const ParseCase cases[] = {
      {"plain", "A=1\nB=2\n", "A=[1] B=[2] ", ""},
      {"last line without break", "A=1\nB=2", "A=[1] B=[2] ", ""},
      {"windows line ends", "A=1\r\nB=two words\r\n", "A=[1] B=[two words] ", ""},
      {"spaces around name and value", "NAME = value ", "NAME=[value] ", ""},
      {"further equals signs belong to the value", "NAME=a=b", "NAME=[a=b] ", ""},
      {"no inline comments", "NAME=x # note", "NAME=[x # note] ", ""},
      {"apostrophes removed", "A='quoted value'", "A=[quoted value] ", ""},
      {"double quotes removed", "A=\"quoted\"", "A=[quoted] ", ""},
      {"mixed quotes kept", "A='mixed\"", "A=['mixed\"] ", ""},
      {"two apostrophes give empty", "A=''", "A=[] ", ""},
      {"one apostrophe stays", "A='", "A=['] ", ""},
      {"only one pair removed", "A=''x''", "A=['x'] ", ""},
      {"no escapes or expansion", "A=\\n$HOME", "A=[\\n$HOME] ", ""},
      {"empty value", "A=", "A=[] ", ""},
      {"same name twice", "A=1\nA=2", "A=[1] A=[2] ", ""},
      {"unicode white space trimmed", "\u00a0A=1\u3000", "A=[1] ", ""},
      {"comments and blank lines skipped silently, counted", "# c\n  # indented\n\n   \nJUST TEXT\n", "",
       "Warning: Invalid line 5 in f.env: JUST TEXT\n"},
      {"invalid names", "1ABC=x\nMY-VAR=x\nexport X=1\n=x\n_ok9=1\n", "_ok9=[1] ",
       "Warning: Invalid variable name '1ABC' on line 1 in f.env. Skipping.\n"
       "Warning: Invalid variable name 'MY-VAR' on line 2 in f.env. Skipping.\n"
       "Warning: Invalid variable name 'export X' on line 3 in f.env. Skipping.\n"
       "Warning: Invalid variable name '' on line 4 in f.env. Skipping.\n"},
      {"non-ASCII name refused", "\u00c9T\u00c9=1", "",
       "Warning: Invalid variable name '\u00c9T\u00c9' on line 1 in f.env. Skipping.\n"},
      {"line numbers count every line", "A=1\r\n\r\n# x\r\nbad\r\n", "A=[1] ",
       "Warning: Invalid line 4 in f.env: bad\n"},
      {"control characters of an invalid line escaped", "\x1b[2J\u009b31m\x07 TEXT\u202e\n", "",
       "Warning: Invalid line 1 in f.env: \\u{1b}[2J\\u{9b}31m\\u{7} TEXT\\u{202e}\n"},
      {"control characters of an invalid name escaped", "\x1b]0;TITLE\x07X=1\n\u009b31mY=2\n", "",
       "Warning: Invalid variable name '\\u{1b}]0;TITLE\\u{7}X' on line 1 in f.env. Skipping.\n"
       "Warning: Invalid variable name '\\u{9b}31mY' on line 2 in f.env. Skipping.\n"},
      {"empty file", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string warnings;
    // Each warning carries its own line break, so plain appending gives the expected text.
    auto entries = parse_env_file_text(c.text, "f.env", [&](std::string_view w) { warnings += w; });
    EXPECT_EQ(entries_text(entries), c.want);
    EXPECT_EQ(warnings, c.warnings);
  }
}

class EnvFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::make_test_temp_dir("kivo-env-test-");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(EnvFiles, FilesReplaceEarlierVariablesOfTheirNames) {
  const std::string first = file("a.env", "A=1\nA=2\nB=from-a\nC=c\n");
  const std::string second = file("b.env", "B=from-b\nD=d\n");
  // Names are compared with their case: "a" survives although the file sets "A".
  const Entries process = {{"A", "process"}, {"KEEP", "k"}, {"a", "lower"}, {"B", "process-b"}};
  auto one = overlay_env_files(process, {first}, [](std::string_view) {});
  ASSERT_TRUE(one);
  // Process variables named in the file are dropped and the file's entries go to the end. Both A
  // lines stay, because a file replaces earlier layers but not its own entries.
  EXPECT_EQ(entries_text(*one), "KEEP=[k] a=[lower] A=[1] A=[2] B=[from-a] C=[c] ");
  auto both = overlay_env_files(process, {first, second}, [](std::string_view) {});
  ASSERT_TRUE(both);
  // The second file removes B=[from-a] and appends its own B, which therefore moves behind C.
  EXPECT_EQ(entries_text(*both), "KEEP=[k] a=[lower] A=[1] A=[2] C=[c] B=[from-b] D=[d] ");
}

TEST_F(EnvFiles, AnUnreadableFileStopsTheLoading) {
  const std::string good = file("good.env", "A=1\n");
  const std::string binary = file("binary.env", "A=\xff\n");
  // This text has no equals sign, so reading the file would add a warning.
  const std::string later = file("later.env", "bad line\n");
  std::string warnings;
  auto sink = [&](std::string_view w) { warnings += w; };
  auto missing = overlay_env_files({}, {good, dir_ + "/none.env", later}, sink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::format_with_causes(missing.error()),
            "Failed to read env file: " + dir_ + "/none.env: No such file or directory (os error 2)");
  EXPECT_EQ(warnings, "");  // the later file was not read
  auto not_text = overlay_env_files({}, {binary}, sink);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(base::format_with_causes(not_text.error()),
            "Failed to read env file: " + binary + ": stream did not contain valid UTF-8");
}

TEST_F(EnvFiles, TheProcessEnvironmentComesFirst) {
  ::setenv("KIVO_ENV_FILE_TEST", "from process", 1);
  const std::string path = file("p.env", "KIVO_ENV_FILE_TEST=from file\n");
  // With no files given, the result is the process environment itself.
  auto plain = parse_env_file({}, [](std::string_view) {});
  ASSERT_TRUE(plain);
  auto found = std::find_if(plain->begin(), plain->end(), [](const auto& e) { return e.name == "KIVO_ENV_FILE_TEST"; });
  ASSERT_NE(found, plain->end());
  EXPECT_EQ(found->value, "from process");
  auto overlaid = parse_env_file({path}, [](std::string_view) {});
  ASSERT_TRUE(overlaid);
  EXPECT_EQ(std::count_if(overlaid->begin(), overlaid->end(), [](const auto& e) { return e.name == "KIVO_ENV_FILE_TEST"; }),
            1);
  // The file's entries come last and it has just one, so back() is the variable under test.
  EXPECT_EQ(overlaid->back().value, "from file");
  ::unsetenv("KIVO_ENV_FILE_TEST");
}

TEST(EnvReferences, EveryInvalidReferenceAtOnceSorted) {
  const Entries variables = {
      {"PLAIN", "value"},
      {"LATER_IN_VALUE", "x kivo://S/I/f"},
      {"LEADING_SPACE", " kivo://S/I/f"},
      {"UPPER", "KIVO://S/I/f"},
      {"ZED", "kivo://S/I"},
      {"GOOD", "kivo://S/I/f"},
      {"ALPHA", "kivo://S/"},
      {"GOOD", "kivo://S/I/other"},
  };
  auto scanned = report_invalid_env_references(variables);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message(),
            "Invalid secret references found in the following variables:\n"
            "  ALPHA: Invalid reference format: trailing slash not allowed. Expected: "
            "kivo://SHARE_ID/ITEM_ID[/FIELD], got: [kivo://S/]\n"
            "  ZED: Secret reference requires a field name. Expected: kivo://SHARE_ID/ITEM_ID/FIELD_NAME, got: "
            "kivo://S/I");

  // %FF decodes to the single byte 0xFF, which cannot occur in UTF-8.
  auto share_error = report_invalid_env_references({{"B", "kivo://%FF/I/f"}});
  ASSERT_FALSE(share_error);
  EXPECT_EQ(share_error.error().message(),
            "Invalid secret references found in the following variables:\n"
            "  B: Failed to URL-decode share_id: %FF: invalid utf-8 sequence of 1 bytes from index 0");

  Entries valid(variables.begin(), variables.end());
  // Six variables remain, and only the two named GOOD hold references, so the map ends up with one
  // key.
  std::erase_if(valid, [](const auto& e) { return e.name == "ZED" || e.name == "ALPHA"; });
  auto map = report_invalid_env_references(valid);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at("GOOD"), "kivo://S/I/other");  // the later variable of a name wins
  EXPECT_TRUE(report_invalid_env_references({{"A", "b"}})->empty());
}

}  // namespace
}  // namespace kivo::cli
