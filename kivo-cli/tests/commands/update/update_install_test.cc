/*
 * Runs the self-update command against a throwaway program file, with the network, terminal and
 * output replaced by lambdas, and checks what ends up on disk. A test builds a manifest, wraps it
 * and the served bytes into the dependencies, runs the update, then reads back the recorded URLs,
 * the captured output and the program file. The rule behind most cases is that a refused or failed
 * update leaves the old program in place with no extra file beside it. The download check and the
 * progress line are also tested on their own, without the fixture.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/error_text.h"
#include "cli_test_support.h"
#include "commands/update/install.h"

namespace kivo::cli {
namespace {

using testing::CliTest;

// SHA-256 gives 32 bytes, which is why the buffer has that size; the result is 64 hex digits, the
// form the manifest carries.
std::string sha256_hex(std::string_view text) {
  base::Bytes out(32);
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
  return base::hex_encode(out);
}

// The announced size is taken from the program text but the digest is passed separately, so a case
// can serve a body that disagrees with either one.
ManifestDownload download_of(std::string_view program, std::string sha256) {
  return ManifestDownload{"https://d.example/kivo-cli", program.size(), std::move(sha256)};
}

TEST(CheckDownload, SizeAndDigest) {
  const std::string hello_digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"
  struct Case {
    const char* name;
    std::string body;
    ManifestDownload download;
    std::string want_error;
  };
  // The size is compared before the digest: "hell" and "hello!" would fail the checksum as well,
  // yet the size message is expected. "jello" has the announced 5 bytes, so it gets as far as the
  // digest and is caught there.
  const Case cases[] = {
      {"Good", "hello", download_of("hello", hello_digest), ""},
      {"Truncated", "hell", download_of("hello", hello_digest), "Download truncated: got 4 of 5 bytes"},
      {"Longer", "hello!", download_of("hello", hello_digest),
       "Download is larger than announced: 6 bytes, expected 5"},
      {"Tampered", "jello", download_of("hello", hello_digest),
       "Checksum mismatch: expected " + hello_digest + ", got " + sha256_hex("jello")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_download(c.download, base::as_bytes(c.body));
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << base::format_with_causes(got.error());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

// Fixture that owns one fake installation per test. The lambdas made by deps() write into its
// members, so a test can see which URLs were asked for and what was printed. These members are not
// reset between updates within one test: out_ and err_ keep growing, and a URL stays until the
// next request or an explicit clear.
class InstallTest : public CliTest {
 protected:
  // The base SetUp comes first because the paths below are built from the inherited session_dir_
  // and base_. The channel variable is removed so that a value in the developer's environment
  // cannot change the release track. The program gets a directory of its own, which lets later
  // checks count its entries, and the unusual mode 0751, which a newly created file would hardly
  // have by chance.
  void SetUp() override {
    CliTest::SetUp();
    set_env("OSTREL_KIVO_RELEASE_CHANNEL", std::nullopt);
    std::filesystem::create_directories(session_dir_);
    bin_dir_ = base_ + "/bin";
    std::filesystem::create_directories(bin_dir_);
    exe_ = bin_dir_ + "/kivo-cli";
    put(exe_, "old program");
    ::chmod(exe_.c_str(), 0751);
  }

  // The manifest of one release with the download of `program`.
  Manifest manifest(std::string version, std::string_view program, std::optional<std::string> digest = {}) {
    // Without an explicit digest the real one of `program` is used, so the manifest is consistent
    // and a mismatch has to come from serving other bytes. The single download is keyed
    // linux-x86_64, so tests that install need to run on that platform.
    Manifest m;
    m.format_version = 1;
    m.version = version;
    ManifestRelease r;
    r.version = version;
    r.downloads["linux-x86_64"] = ManifestDownload{
        "https://d.example/kivo-cli-" + version, program.size(),
        digest.value_or(sha256_hex(program))};
    m.releases.push_back(std::move(r));
    return m;
  }

  // The answer and the served bytes are captured by value, but the fixture through `this`, so it
  // has to outlive the run. The two coroutine lambdas read their captures from the closure object,
  // which means the UpdateDeps holding them must stay alive until the awaitables finish.
  UpdateDeps deps(base::Result<Manifest> answer, std::string served, bool terminal = false) {
    UpdateDeps d;
    d.fetch_manifest = [this, answer](std::string url) -> boost::asio::awaitable<base::Result<Manifest>> {
      manifest_url_ = url;
      co_return answer;
    };
    d.download = [this, served](std::string url,
                                tavik::HttpGetOptions) -> boost::asio::awaitable<base::Result<tavik::HttpGetResponse>> {
      download_url_ = url;
      tavik::HttpGetResponse r;
      r.status = 200;
      r.body.assign(served.begin(), served.end());
      // The response reports success and the true length of what was served, so a short or altered
      // body is left for the download check to find.
      r.body_size = served.size();
      co_return r;
    };
    d.executable_path = [this]() -> base::Result<std::string> { return exe_; };
    d.stdin_is_terminal = [terminal] { return terminal; };
    // Stderr counts as no terminal in every test here, and the confirmation test expects err_ to
    // hold the prompt and nothing else.
    d.stderr_is_terminal = [] { return false; };
    d.read_answer = [this]() -> std::optional<std::string> { return answer_; };
    d.out = [this](std::string_view t) -> base::Result<void> {
      out_ += t;
      return {};
    };
    d.err = [this](std::string_view t) { err_ += t; };
    return d;
  }

  base::Result<void> update(UpdateCommand command, UpdateDeps d) {
    return run(run_update(session_dir_, std::move(command), std::move(d)));
  }

  // The count of one covers the whole program directory, so a leftover temporary file fails the
  // check even when the program itself is intact.
  void expect_untouched() {
    EXPECT_EQ(slurp(exe_), "old program");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bin_dir_), {}), 1) << "a temporary file was left";
  }

  std::string bin_dir_, exe_, manifest_url_, download_url_, out_, err_;
  std::optional<std::string> answer_;
};

TEST_F(InstallTest, ReplacesTheProgramKeepingItsMode) {
  // The expected texts take 2.8.1 as the running version, so 2.9.0 counts as newer and 2.8.1 as
  // current throughout these tests.
  auto got = update({.yes = true}, deps(manifest("2.9.0", "new!"), "new!"));
  ASSERT_TRUE(got.has_value()) << base::format_with_causes(got.error());
  EXPECT_EQ(out_, "New update available: v2.8.1 -> v2.9.0\nUpdated kivo-cli to v2.9.0\n");
  EXPECT_TRUE(manifest_url_.ends_with("/download/kivo-cli/versions.json")) << manifest_url_;
  EXPECT_EQ(download_url_, "https://d.example/kivo-cli-2.9.0");
  EXPECT_EQ(slurp(exe_), "new!");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits, so the new file must
  // have exactly the 0751 given in SetUp.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bin_dir_), {}), 1);
}

TEST_F(InstallTest, RefusalsLeaveTheProgramAlone) {
  struct Case {
    const char* name;
    base::Result<Manifest> answer;
    std::string served;
    bool yes;
    std::string want_error;  // with its causes
  };
  // "evil" is as long as "new!", so it passes the size check and fails on the digest, while "new"
  // stops at 3 of 4 bytes. The errors are compared as prefixes because the checksum message goes
  // on with the digests. The last row leaves `terminal` at false, so nobody can be asked.
  const Case cases[] = {
      {"TamperedProgram", manifest("2.9.0", "new!"), "evil", true,
       "Update failed, the installed program is unchanged: Checksum mismatch: expected "},
      {"TruncatedProgram", manifest("2.9.0", "new!"), "new", true,
       "Update failed, the installed program is unchanged: Download truncated: got 3 of 4 bytes"},
      {"BadManifest", base::fail(base::Error("no valid signature").context("Invalid manifest signature")), "new!",
       true, "Invalid manifest signature: no valid signature"},
      {"NoTerminalNoYes", manifest("2.9.0", "new!"), "new!", false,
       "Refusing to update without confirmation: run `kivo-cli update --yes` when there is no terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = update({.yes = c.yes}, deps(c.answer, c.served));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::format_with_causes(got.error()).starts_with(c.want_error))
        << base::format_with_causes(got.error());
    expect_untouched();
  }
}

TEST_F(InstallTest, NothingNewerOrNothingForThisPlatform) {
  // An equal version is a success with nothing installed, not an error.
  ASSERT_TRUE(update({.yes = true}, deps(manifest("2.8.1", "x"), "x")).has_value());
  EXPECT_EQ(out_, "kivo-cli v2.8.1 is up to date (release track stable)\n");
  expect_untouched();

  Manifest other = manifest("2.9.0", "x");
  // Moves the sole download to another platform key. A newer release without a build for this
  // platform is an error, unlike the up-to-date case above.
  other.releases[0].downloads = {{"windows-x86_64", other.releases[0].downloads["linux-x86_64"]}};
  auto got = update({.yes = true}, deps(other, "x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Release v2.9.0 has no download for linux-x86_64");
  expect_untouched();
}

TEST_F(InstallTest, ConfirmationOnATerminal) {
  // Declining is a normal outcome: the update returns success and reports the cancellation. The
  // prompt goes to err_, apart from the ordinary output.
  answer_ = "n";
  ASSERT_TRUE(update({}, deps(manifest("2.9.0", "new!"), "new!", true)).has_value());
  EXPECT_EQ(err_, "Install v2.9.0 now? [y/N] ");
  EXPECT_TRUE(out_.ends_with("Update cancelled\n"));
  expect_untouched();

  // Surrounding blanks and letter case in the answer are ignored, so " Yes " installs.
  answer_ = " Yes ";
  ASSERT_TRUE(update({}, deps(manifest("2.9.0", "new!"), "new!", true)).has_value());
  EXPECT_EQ(slurp(exe_), "new!");
}

TEST_F(InstallTest, SetTrackWritesTheFileThenChecksThatTrack) {
  // The file is compared without a line end, and the manifest URL shows that the new track already
  // applies to the check in the same run.
  ASSERT_TRUE(update({.yes = true, .set_track = "beta"}, deps(manifest("2.8.1", "x"), "x")).has_value());
  EXPECT_TRUE(manifest_url_.ends_with("/download/kivo-cli/versions.beta.json")) << manifest_url_;
  EXPECT_EQ(slurp(session_dir_ + "/update_track"), "beta");
  struct stat st {};
  ASSERT_EQ(::stat((session_dir_ + "/update_track").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(out_, "Release track set to beta\nkivo-cli v2.8.1 is up to date (release track beta)\n");

  // A track named by the environment does not replace the one just set.
  ::setenv("OSTREL_KIVO_RELEASE_CHANNEL", "stable", 1);
  out_.clear();
  // The variable is removed straight after the call, before the assertion, so a failure here
  // cannot leave it set for later tests.
  auto with_channel = update({.yes = true, .set_track = "edge"}, deps(manifest("2.8.1", "x"), "x"));
  ::unsetenv("OSTREL_KIVO_RELEASE_CHANNEL");
  ASSERT_TRUE(with_channel.has_value()) << with_channel.error().message();
  EXPECT_TRUE(manifest_url_.ends_with("/download/kivo-cli/versions.edge.json")) << manifest_url_;
  EXPECT_EQ(out_, "Release track set to edge\nkivo-cli v2.8.1 is up to date (release track edge)\n");
  // Puts beta back after the edge run, because the loop below expects the file to still say beta
  // after each refusal.
  ASSERT_TRUE(update({.yes = true, .set_track = "beta"}, deps(manifest("2.8.1", "x"), "x")).has_value());

  // Covers upper case, path characters, an empty name, a space and a name of 33 characters.
  // Clearing the URL first makes an empty value afterwards prove that the refusal came before any
  // fetch, and the file check proves it came before the write.
  for (const char* bad : {"Beta", "../x", "", "a b", "x23456789012345678901234567890123"}) {
    SCOPED_TRACE(bad);
    manifest_url_.clear();
    auto got = update({.yes = true, .set_track = std::string(bad)}, deps(manifest("2.8.1", "x"), "x"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().starts_with("Invalid release track ")) << got.error().message();
    EXPECT_EQ(slurp(session_dir_ + "/update_track"), "beta");
    EXPECT_EQ(manifest_url_, "");
  }
}

// The install location alone marks the program as managed here: it lies under a Cellar directory.
// The refusal comes before the manifest is fetched, even with `yes` set, so the URL stays empty.
TEST_F(InstallTest, PackageManagerInstallsAreSentToTheirManager) {
  std::filesystem::create_directories(base_ + "/Cellar/kivo-cli/2.8.1/bin");
  exe_ = base_ + "/Cellar/kivo-cli/2.8.1/bin/kivo-cli";
  put(exe_, "old program");
  auto got = update({.yes = true}, deps(manifest("2.9.0", "new!"), "new!"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "kivo-cli was installed with Homebrew: update it with `brew upgrade kivo-cli`");
  EXPECT_EQ(manifest_url_, "");
  EXPECT_EQ(slurp(exe_), "old program");
}

// The bar has 30 cells: 1048576 of 2097152 bytes is half, so 15 are filled at 50%. The percentage
// is padded to three places to keep the line width steady. A count above the total is capped, so
// 3000000 shows 100% and 2.0 MiB, not 143% and 2.9.
TEST(ProgressLine, Shape) {
  EXPECT_EQ(progress_line(0, 2097152), "[                              ]   0%  0.0 / 2.0 MiB");
  EXPECT_EQ(progress_line(1048576, 2097152), "[###############               ]  50%  1.0 / 2.0 MiB");
  EXPECT_EQ(progress_line(3000000, 2097152), "[##############################] 100%  2.0 / 2.0 MiB");
}

}  // namespace
}  // namespace kivo::cli
