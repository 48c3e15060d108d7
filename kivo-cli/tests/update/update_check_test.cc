/*
 * Takes the update check from its parts up to the whole: reading the recorded time, comparing
 * versions, naming the manifest address, then the check itself. The fixture hands the check a
 * fixed clock, a made-up terminal answer and a canned download, and then looks at the text on
 * standard error, the fetches and the record file in the session directory. Where a test runs the
 * check again and expects it to act, it first removes the record, because a fresh one silences the
 * next check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>

#include "base/error_text.h"
#include "cli_test_support.h"
#include "update/check.h"
#include "update/release_track.h"

namespace kivo::cli {
namespace {

using testing::CliTest;

struct ParseCase {
  const char* text;
  std::optional<std::int64_t> want;
};

// Both ends of the range are tried with their neighbours: 253402207200 is read and 253402207201 is
// not. The twenty-digit number does not fit 64 bits. Zoned times become UTC seconds with the
// fraction dropped: 03:04:05.123 at +01:00 is 02:04:05 UTC, so 1704164645 - 3600, and midnight at
// -05:00 is 05:00 UTC.
TEST(LastUpdateCheck, ContentRules) {
  const ParseCase cases[] = {
      {"0", 0},
      {"1700000000", 1700000000},
      {"  1700000000\n", 1700000000},
      {"+42", 42},
      {"-5", -5},
      {"253402207200", 253402207200},
      {"253402207201", std::nullopt},
      {"-377705023201", -377705023201},
      {"-377705023202", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-01-02T03:04:05+00:00[UTC]", 1704164645},
      {"2024-01-02T03:04:05.123+01:00[Europe/Paris]", 1704164645 - 3600},
      {"2024-01-02T03:04:05Z[UTC]", 1704164645},
      {"2024-02-29T00:00:00-05:00[America/New_York]", 1709182800},
      // A zoned form needs its annotation, and a real date.
      {"2024-01-02T03:04:05+00:00", std::nullopt},
      {"2023-02-29T00:00:00+00:00[UTC]", std::nullopt},
      {"2024-01-02T03:04:05+00:00[]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_last_update_check(c.text), c.want) << c.text;
  }
}

struct VersionCase {
  const char* candidate;
  const char* current;
  std::optional<bool> want;  // nothing: an error
};

// Number parts compare as numbers, so 2.10.0 is above 2.9.9 and rc.10 above rc.2. A pre-release is
// below its own release but above an older one, and build text breaks a tie, so 2.8.1+b2 is newer
// than 2.8.1+b1. A leading v, a missing part or a leading zero is an error, not an old version.
TEST(IsNewerVersion, SemanticOrder) {
  const VersionCase cases[] = {
      {"2.8.2", "2.8.1", true},       {"2.8.1", "2.8.1", false},         {"2.8.0", "2.8.1", false},
      {"2.10.0", "2.9.9", true},      {"3.0.0", "2.99.99", true},        {"2.9.0-beta.1", "2.8.1", true},
      {"2.8.1-rc.1", "2.8.1", false}, {"2.8.1", "2.8.1-rc.1", true},     {"1.0.0-rc.10", "1.0.0-rc.2", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},                       {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"2.8.1+b2", "2.8.1+b1", true}, {"2.8.1+b1", "2.8.1", true},       {"v2.9.0", "2.8.1", std::nullopt},
      {"2.9", "2.8.1", std::nullopt}, {"02.9.0", "2.8.1", std::nullopt}, {"2.9.0-01", "2.8.1", std::nullopt},
      {"", "2.8.1", std::nullopt},    {"2.9.0", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = is_newer_version(c.candidate, c.current);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.candidate << " vs " << c.current;
      EXPECT_EQ(*got, *c.want) << c.candidate << " vs " << c.current;
    } else {
      EXPECT_FALSE(got.has_value()) << c.candidate << " vs " << c.current;
    }
  }
}

TEST(UpdateManifestUrl, TrackNamesTheFile) {
  EXPECT_TRUE(update_manifest_url_for("stable").ends_with("/download/kivo-cli/versions.json"));
  EXPECT_TRUE(update_manifest_url_for("beta").ends_with("/download/kivo-cli/versions.beta.json"));
  EXPECT_TRUE(update_manifest_url_for("stable").starts_with("https://"));
}

// The check sees this in place of the real time, so a record can be given an exact age and the
// written one compared to the digit.
constexpr std::int64_t kNow = 1'800'000'000;

class UpdateCheckTest : public CliTest {
 protected:
  // Both variables are cleared so that the environment the tests run in cannot skip the check or
  // choose a track. The directory must exist before a test puts a record into it.
  void SetUp() override {
    CliTest::SetUp();
    set_env(kNoUpdateCheckVariable, std::nullopt);
    set_env("OSTREL_KIVO_RELEASE_CHANNEL", std::nullopt);
    std::filesystem::create_directories(session_dir_);
    file_ = session_dir_ + "/" + kLastUpdateCheckFile;
  }

  UpdateCheckDeps deps(base::Result<Manifest> answer, bool terminal = true) {
    UpdateCheckDeps d;
    d.stderr_is_terminal = [terminal] { return terminal; };
    d.now = [] { return kNow; };
    // The closure holds the answer and the coroutine reads it from there, so the function object
    // has to live until the fetch has finished.
    d.fetch = [this, answer](std::string url) -> boost::asio::awaitable<base::Result<Manifest>> {
      fetched_url_ = url;
      ++fetches_;
      co_return answer;
    };
    return d;
  }

  // Runs the check and returns what it wrote on standard error.
  std::string check(UpdateCheckDeps d) {
    ::testing::internal::CaptureStderr();
    run(check_for_update(session_dir_, std::move(d)));
    return ::testing::internal::GetCapturedStderr();
  }

  std::string file_;
  std::string fetched_url_;
  int fetches_ = 0;
};

// These tests count on 2.8.1 as the running version, so an answer has to be above it to bring this
// text.
const std::string kNotice = "\nNew update available: v2.8.1 -> v2.9.0 (run \"kivo-cli update\")\n\n";

struct FlowCase {
  const char* name;
  std::optional<std::string> recorded;  // the file's content before the check
  base::Result<Manifest> answer;
  bool asks;            // the manifest is fetched
  std::string notice;   // standard error
  bool rewritten;       // the file then holds kNow
};

// An answer that fails or cannot be used still renews the record, so the check does not ask again
// on every run. The age limit is inclusive: a record 259200 seconds old (3 x 86400) leads to a
// fetch, one 3600 seconds old does not. A time in the future counts as recent, and text that is no
// time counts as never checked.
TEST_F(UpdateCheckTest, Flow) {
  const FlowCase cases[] = {
      {"NeverCheckedNewer", std::nullopt, Manifest{1, "2.9.0"}, true, kNotice, true},
      {"ZeroRecorded", "0", Manifest{1, "2.9.0"}, true, kNotice, true},
      {"SameVersion", std::nullopt, Manifest{1, "2.8.1"}, true, "", true},
      {"OlderVersion", std::nullopt, Manifest{1, "2.7.0"}, true, "", true},
      {"OtherFormat", std::nullopt, Manifest{2, "2.9.0"}, true, "", true},
      {"BadVersionText", std::nullopt, Manifest{1, "latest"}, true, "", true},
      {"DownloadFailed", std::nullopt, base::fail("Failed to fetch manifest"), true, "", true},
      {"GarbageRecorded", "soon", Manifest{1, "2.9.0"}, true, kNotice, true},
      {"CheckedAnHourAgo", std::to_string(kNow - 3600) + "\n", Manifest{1, "2.9.0"}, false, "", false},
      {"CheckedJustOverThreeDaysAgo", std::to_string(kNow - 259200), Manifest{1, "2.9.0"}, true, kNotice, true},
      {"RecordedInTheFuture", std::to_string(kNow + 3600), Manifest{1, "2.9.0"}, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record left by the case before may hold kNow, an age of 0, and would stop this one.
    std::filesystem::remove(file_);
    if (c.recorded) put(file_, *c.recorded);
    fetches_ = 0;
    EXPECT_EQ(check(deps(c.answer)), c.notice);
    EXPECT_EQ(fetches_, c.asks ? 1 : 0);
    if (c.rewritten) {
      EXPECT_EQ(slurp(file_), std::to_string(kNow));
      struct stat st;
      ASSERT_EQ(::stat(file_.c_str(), &st), 0);
      // The mask drops the file type and leaves the permission bits: the record is for its owner
      // alone.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    } else {
      EXPECT_EQ(slurp(file_), c.recorded.value_or(""));
    }
  }
}

// Setting the variable is enough, even to an empty text. The last case leaves it unset, so the
// missing terminal alone is the reason.
TEST_F(UpdateCheckTest, SkippedWithoutTouchingTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    bool terminal;
  };
  const Case cases[] = {
      {"VariableEmpty", "", true},
      {"VariableSet", "1", true},
      {"StderrNotATerminal", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_env(kNoUpdateCheckVariable, c.variable);
    fetches_ = 0;
    EXPECT_EQ(check(deps(Manifest{1, "2.9.0"}, c.terminal)), "");
    EXPECT_EQ(fetches_, 0);
    EXPECT_FALSE(std::filesystem::exists(file_));
  }
}

// A record that is there but fails to read stops the check, unlike one that is missing or holds
// nonsense, which leads to a fetch.
TEST_F(UpdateCheckTest, UnreadableFileDisablesTheCheck) {
  std::filesystem::create_directory(file_);  // exists, but cannot be read as a file
  EXPECT_EQ(check(deps(Manifest{1, "2.9.0"})), "");
  EXPECT_EQ(fetches_, 0);
  EXPECT_TRUE(std::filesystem::is_directory(file_));
}

// A file of the user's linked in at the record's name from outside the
// session directory is never written: the check still runs, and the record's
// write is refused, naming it.
TEST_F(UpdateCheckTest, ARecordWithAnotherNameIsNotWritten) {
  const std::string outside = base_ + "/notes";
  put(outside, "her notes\n");
  ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
  ASSERT_EQ(::link(outside.c_str(), file_.c_str()), 0);
  EXPECT_EQ(check(deps(Manifest{1, "2.9.0"})), kNotice);
  EXPECT_EQ(fetches_, 1);
  // The check printed nothing but its notice, so the write is called directly to see the error.
  auto written = run(write_last_update_check(session_dir_, kNow));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), file_ + " has more than one link");
  EXPECT_EQ(slurp(outside), "her notes\n");
  struct stat st;
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  // Mode, content and link count are as before: the record was neither written through the link
  // nor put in its place.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_nlink, 2u);
}

// The variable comes first, then the update_track file with its line end cut off, then stable. The
// file still says beta when nightly is chosen, which shows that the variable wins.
TEST_F(UpdateCheckTest, TrackChoosesTheManifest) {
  check(deps(Manifest{1, "2.8.1"}));
  EXPECT_TRUE(fetched_url_.ends_with("/versions.json")) << fetched_url_;

  std::filesystem::remove(file_);
  put(session_dir_ + "/update_track", "beta\n");
  check(deps(Manifest{1, "2.8.1"}));
  EXPECT_TRUE(fetched_url_.ends_with("/versions.beta.json")) << fetched_url_;

  std::filesystem::remove(file_);
  set_env("OSTREL_KIVO_RELEASE_CHANNEL", "nightly");
  check(deps(Manifest{1, "2.8.1"}));
  EXPECT_TRUE(fetched_url_.ends_with("/versions.nightly.json")) << fetched_url_;
}

// The name becomes part of an address, so a bad one ends the check before a fetch, with no
// fallback to stable.
TEST_F(UpdateCheckTest, InvalidTrackNamesMeanNoCheck) {
  struct Case {
    const char* name;
    std::optional<std::string> variable, file;
  };
  const Case cases[] = {
      {"VariableWithSlash", "../../evil", std::nullopt},
      {"VariableUpperCase", "Beta", std::nullopt},
      {"FileWithQuery", std::nullopt, "beta?x=1"},
      {"FileTooLong", std::nullopt, std::string(33, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file_);
    set_env("OSTREL_KIVO_RELEASE_CHANNEL", c.variable);
    if (c.file) put(session_dir_ + "/update_track", *c.file);
    fetches_ = 0;
    EXPECT_EQ(check(deps(Manifest{1, "2.9.0"})), "");
    EXPECT_EQ(fetches_, 0);
    // The check still counts as done.
    EXPECT_EQ(slurp(file_), std::to_string(kNow));
    auto track = run(read_release_track_in(session_dir_));
    ASSERT_FALSE(track.has_value());
    EXPECT_TRUE(track.error().message().starts_with("Invalid release track ")) << track.error().message();
    std::filesystem::remove(session_dir_ + "/update_track");
  }
}

// The longest good name has 32 characters, 26 letters and 6 digits; the same name with one more
// digit is refused.
TEST(ReleaseTrackName, Rules) {
  for (const char* good : {"stable", "beta", "rc-2", "0", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(is_valid_track_name(good)) << good;
  }
  for (const char* bad : {"", "Beta", "a.b", "a/b", "a b", "abcdefghijklmnopqrstuvwxyz0123456", "tr\u00e4ck"}) {
    EXPECT_FALSE(is_valid_track_name(bad)) << bad;
  }
}

TEST_F(UpdateCheckTest, SlowDownloadIsCutOff) {
  auto d = deps(Manifest{1, "2.9.0"});
  // The download would take 30 seconds against this limit. The bound of 10 seconds below leaves
  // room for a slow machine, yet waiting for the download to end would break it.
  d.time_limit = std::chrono::milliseconds(50);
  d.fetch = [](std::string) -> boost::asio::awaitable<base::Result<Manifest>> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return Manifest{1, "2.9.0"};
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(std::move(d)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(slurp(file_), std::to_string(kNow));
}

// A build without a release key could trust nothing it downloads: it
// downloads nothing (the address below answers no connection).
TEST_F(UpdateCheckTest, WithoutAReleaseKeyNothingIsDownloaded) {
  auto got = run(fetch_update_manifest("https://127.0.0.1:1/download/kivo-cli/versions.json", "",
                                       std::chrono::seconds(10)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(base::format_with_causes(got.error()), "This build trusts no release key");
}

TEST_F(UpdateCheckTest, ProgramDownloadFailsQuietly) {
  auto d = default_update_check_deps();
  // Standard error is captured here and so is no terminal, which would end the check before the
  // download.
  d.stderr_is_terminal = [] { return true; };
  EXPECT_EQ(check(std::move(d)), "");
  EXPECT_TRUE(std::filesystem::exists(file_));
}

}  // namespace
}  // namespace kivo::cli
