#include "commands/session/logout.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "cli_test_support.h"
#include "features/key_providers.h"
#include "features/local_data.h"

namespace kivo::cli {
namespace {

using testing::CliTest;
namespace fs = std::filesystem;

// A credential-store provider stand-in that records its removal.
class RecordingProvider final : public LocalKeyProvider {
 public:
  explicit RecordingProvider(int* removals, bool fail = false) : removals_(removals), fail_(fail) {}
  boost::asio::awaitable<base::Result<LocalKey>> get_key() override { co_return LocalKey(32); }
  boost::asio::awaitable<base::Result<void>> remove_key() override {
    ++*removals_;
    if (fail_) co_return base::fail("store unreachable");
    co_return base::Result<void>{};
  }

 private:
  int* removals_;
  bool fail_;
};

class LogoutTest : public CliTest {
 protected:
  KeyProviderFactory keyring(bool fail_build = false, bool fail_remove = false) {
    return [this, fail_build, fail_remove](std::string) -> base::Result<std::shared_ptr<LocalKeyProvider>> {
      if (fail_build) return base::fail("Failed to initialize Linux keyring store: no bus");
      return std::make_shared<RecordingProvider>(&keyring_removals_, fail_remove);
    };
  }
  // The program's own files, one of them a link to a file of the user's
  // outside.
  void fill_session_dir() {
    fs::create_directories(session_dir_);
    put(session_dir_ + "/local.key", std::string(32, 'k'));
    put(session_dir_ + "/session.json", "s");
    put(base_ + "/outside", "kept");
    fs::create_symlink(base_ + "/outside", session_dir_ + "/kivo-cli.db");
  }
  int keyring_removals_ = 0;
};

TEST_F(LogoutTest, RemoveBaseDirDeletesOnlyTheSessionDirectoryAndNeverFollowsLinks) {
  fill_session_dir();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(remove_base_dir()).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(session_dir_));
  EXPECT_EQ(slurp(base_ + "/outside"), "kept");
}

// Entries the program did not make stay, with the directory, and one
// warning names it; the session is gone all the same.
TEST_F(LogoutTest, RemoveBaseDirLeavesWhatTheProgramDidNotMakeAndSaysSo) {
  fill_session_dir();
  fs::create_directories(session_dir_ + "/notes/sub");
  put(session_dir_ + "/notes/sub/file", "mine");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(run(remove_base_dir()).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            session_dir_ + " holds entries that were not made by this program; they were left in place\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(slurp(session_dir_ + "/notes/sub/file"), "mine");
  for (const char* name : {"local.key", "session.json", "kivo-cli.db"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(session_dir_ + "/" + name))) << name;
  }
  EXPECT_EQ(slurp(base_ + "/outside"), "kept");
}

// Nothing to remove, and nothing made to remove it.
TEST_F(LogoutTest, ForceLogoutWithoutASessionDirectory) {
  ::testing::internal::CaptureStdout();
  auto done = run(force_logout(keyring()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Executing force logout\nThere was no data to be removed\nSuccessfully performed force logout\n");
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(keyring_removals_, 1);
  EXPECT_FALSE(fs::exists(session_dir_));
}

TEST_F(LogoutTest, ForceLogoutRemovesBothKeysWhateverTheProvider) {
  set_env("OSTREL_KIVO_KEY_PROVIDER", "env");
  fill_session_dir();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(force_logout(keyring(false, true))).has_value());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(keyring_removals_, 1);
  EXPECT_FALSE(fs::exists(session_dir_));

  fill_session_dir();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(force_logout(keyring(true))).has_value());  // no credential store at all
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Executing force logout\nSuccessfully performed force logout\n");
  EXPECT_FALSE(fs::exists(session_dir_));
}

TEST_F(LogoutTest, ForceLogoutRefusesALinkedSessionDirectory) {
  fs::create_directory(base_ + "/target");
  put(base_ + "/target/local.key", std::string(32, 'k'));
  fs::create_directory_symlink(base_ + "/target", session_dir_);
  ::testing::internal::CaptureStdout();
  auto done = run(force_logout(keyring()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Executing force logout\n");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "Error getting base dir");
  EXPECT_EQ(done.error().cause()->message(), "Session directory is a symlink, refusing to use it: " + session_dir_);
  EXPECT_EQ(keyring_removals_, 0);
  EXPECT_TRUE(fs::exists(base_ + "/target/local.key"));
}

class FakeLogoutClient final : public LogoutClient {
 public:
  FakeLogoutClient(std::shared_ptr<LocalKeyProvider> provider, bool remote_fails)
      : provider_(std::move(provider)), remote_fails_(remote_fails) {}
  boost::asio::awaitable<void> emit_logout_event() override {
    events_.push_back("telemetry");
    co_return;
  }
  boost::asio::awaitable<base::Result<void>> logout_remote_session() override {
    events_.push_back("remote");
    if (remote_fails_)
      co_return std::unexpected(base::Error("Error sending request").context("Error getting client session"));
    co_return base::Result<void>{};
  }
  boost::asio::awaitable<void> persist_session_store() override {
    events_.push_back("persist");
    co_return;
  }
  boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> key_provider() override {
    co_return provider_;
  }
  std::vector<std::string> events_;

 private:
  std::shared_ptr<LocalKeyProvider> provider_;
  bool remote_fails_;
};

TEST_F(LogoutTest, LogoutRemovesTheKeyAndTheDirectory) {
  fill_session_dir();
  FakeLogoutClient client(std::make_shared<FsKeyProvider>(session_dir_), false);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(run_logout(client)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Successfully logged out\n");
  EXPECT_EQ(client.events_, (std::vector<std::string>{"telemetry", "remote", "persist"}));
  EXPECT_FALSE(fs::exists(session_dir_));
}

TEST_F(LogoutTest, FailedRemoteLogoutKeepsEverything) {
  fill_session_dir();
  FakeLogoutClient client(std::make_shared<FsKeyProvider>(session_dir_), true);
  ::testing::internal::CaptureStderr();
  int status = -1;
  try {
    (void)run(run_logout(client));  // ends with the exit request looked at below
  } catch (const base::ExitRequest& e) {
    status = e.status;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error logging out: Error getting client session\n"
            "There has been an error during the logout process. If it persists, you may run 'kivo-cli logout "
            "--force'\n");
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(fs::exists(session_dir_ + "/local.key"));
}

TEST_F(LogoutTest, KeyThatCannotBeRemovedOnlyWarns) {
  fill_session_dir();
  int removals = 0;
  FakeLogoutClient client(std::make_shared<RecordingProvider>(&removals, true), false);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(run_logout(client)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Successfully logged out\n");
  EXPECT_EQ(removals, 1);
  EXPECT_FALSE(fs::exists(session_dir_));
}

}  // namespace
}  // namespace kivo::cli
