/*
 * Checks the small helpers behind the secret commands: parsing a file mode, merging an environment
 * list with resolved values, building error texts and sharing a cache. Each test calls its helper
 * directly and compares exact values or messages, with no runtime and no files touched.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/secrets/inject.h"
#include "commands/secrets/masker.h"
#include "commands/secrets/run.h"
#include "commands/secrets/secret_resolver.h"

namespace kivo::cli {
namespace {

// Zero is a valid mode, so failure is expressed by the absence of a value and not by a special
// number.
struct ModeCase {
  const char* text;
  std::optional<std::uint32_t> want;
  const char* error;  // when `want` is none
};

// White space around the text is ignored, then a lower-case 0o prefix is allowed, with no space
// after it. The digits are checked before the size, so a long number ending in 8 is reported for
// its digit and not for its length. Octal 37777777777 is 4294967295, the largest 32-bit value, and
// fails only the range check; 40000000000 is one more and no longer fits. Messages quote the text
// as given, spaces included.
const ModeCase kModeCases[] = {
    {"600", 0600, nullptr},
    {" 600 ", 0600, nullptr},
    {"0o600", 0600, nullptr},
    {"\t600\xe2\x80\x83", 0600, nullptr},  // an em space is white space too
    {"0", 0, nullptr},
    {"777", 0777, nullptr},
    {"0000001", 1, nullptr},
    {"0o", std::nullopt, "Invalid file mode '0o': expected octal digits (e.g. 600)"},
    {"", std::nullopt, "Invalid file mode '': expected octal digits (e.g. 600)"},
    {"  ", std::nullopt, "Invalid file mode '  ': expected octal digits (e.g. 600)"},
    {"8", std::nullopt, "Invalid file mode '8': expected octal digits (e.g. 600)"},
    {"6a0", std::nullopt, "Invalid file mode '6a0': expected octal digits (e.g. 600)"},
    {"-1", std::nullopt, "Invalid file mode '-1': expected octal digits (e.g. 600)"},
    {"+7", std::nullopt, "Invalid file mode '+7': expected octal digits (e.g. 600)"},
    {"0O600", std::nullopt, "Invalid file mode '0O600': expected octal digits (e.g. 600)"},
    {"0o 600", std::nullopt, "Invalid file mode '0o 600': expected octal digits (e.g. 600)"},
    {" 1000", std::nullopt, "Invalid file mode ' 1000': must be between 000 and 777 (octal)"},
    {"37777777777", std::nullopt, "Invalid file mode '37777777777': must be between 000 and 777 (octal)"},
    {"40000000000", std::nullopt, "Invalid octal file mode '40000000000': number too large to fit in target type"},
    {"777777777777777777777777", std::nullopt,
     "Invalid octal file mode '777777777777777777777777': number too large to fit in target type"},
    {"777777777777777777777778", std::nullopt,
     "Invalid file mode '777777777777777777777778': expected octal digits (e.g. 600)"},
};

TEST(ParseOctalMode, Table) {
  for (const ModeCase& c : kModeCases) {
    auto got = parse_octal_mode(c.text);
    if (c.want) {
      // The assertion guards the dereference below and, when it fails, ends the whole table, so
      // later rows are not reported.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(CollectWithOverrides, LaterEntriesAndOverridesWin) {
  std::vector<EnvironmentEntry> entries = {{"A", "1"}, {"B", "kivo://v/i/f"}, {"A", "2"}, {"C", "3"}, {"c", "4"}};
  SecretEnvironment overrides;
  overrides.emplace("B", base::SecretString("secret"));
  overrides.emplace("C", base::SecretString("three"));
  overrides.emplace("D", base::SecretString("unused"));
  auto env = collect_with_overrides(entries, std::move(overrides));
  // Five entries give four names: A occurs twice and keeps its later value, while C and c are
  // different names. The override for D adds nothing, because the list has no such entry.
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env.at("A").view(), "2");
  EXPECT_EQ(env.at("B").view(), "secret");
  EXPECT_EQ(env.at("C").view(), "three");
  EXPECT_EQ(env.at("c").view(), "4");
  EXPECT_FALSE(env.contains("D"));

  // Without an override a reference stays as its literal text.
  auto plain = collect_with_overrides(entries, {});
  EXPECT_EQ(plain.at("B").view(), "kivo://v/i/f");
  EXPECT_EQ(plain.at("A").view(), "2");
}

TEST(ErrorBuilders, Texts) {
  // An empty exception pointer stands for cancellation. One that holds a standard exception adds
  // its text, and one that holds anything else, such as an int, leaves only the bare panic
  // message.
  EXPECT_EQ(make_error_with_context(nullptr).message(), "Task join error: task was cancelled");
  EXPECT_EQ(make_error_with_context(std::make_exception_ptr(std::runtime_error("boom"))).message(),
            "Task join error: task panicked: boom");
  EXPECT_EQ(make_error_with_context(std::make_exception_ptr(42)).message(), "Task join error: task panicked");
  EXPECT_EQ(masking_regex_error("unclosed group").message(), "Failed to create masking regex: unclosed group");

  base::Result<int> io = base::fail("No space left on device");
  // The context becomes the outer message and the original failure is kept as its cause, so the
  // system's reason is still available to the caller.
  auto created = temp_file_create_context(io, "/d/.out.tmp");
  EXPECT_EQ(created.error().message(), "Failed to create temp file: /d/.out.tmp");
  EXPECT_EQ(created.error().cause()->message(), "No space left on device");
  EXPECT_EQ(temp_file_write_context(io, "/d/.out.tmp").error().message(), "Failed to write to temp file: /d/.out.tmp");
  EXPECT_EQ(temp_file_sync_context(io, "/d/.out.tmp").error().message(), "Failed to sync temp file: /d/.out.tmp");
  EXPECT_EQ(temp_file_rename_context(io, "/d/out").error().message(), "Failed to rename temp file to /d/out");
  // A success passes through with its value and gains no context.
  EXPECT_EQ(*temp_file_rename_context(base::Result<int>(5), "/d/out"), 5);
}

TEST(SecretCache, IsSharedAndStartsEmpty) {
  auto cache = new_secret_cache<std::string, base::SecretString>();
  // Copying the handle does not copy the map: a value added through one handle is found through
  // the other, which is how several holders can work on one cache.
  auto copy = cache;
  EXPECT_TRUE(cache->values.empty());
  copy->values.emplace("ref", base::SecretString("v"));
  EXPECT_EQ(cache->values.at("ref").view(), "v");
}

}  // namespace
}  // namespace kivo::cli
