#include "commands/session/logout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/process.h"
#include "base/session_dir.h"
#include "cli_test_support.h"
#include "features/key_providers.h"
#include "features/local_data.h"
#include "session_file_support.h"
#include "storage/session_file_lock.h"
#include "storage/session_files.h"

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
    ::chmod((session_dir_ + "/local.key").c_str(), 0600);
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

// The logout of the session "s1" of the session directory `dir`: its
// store's write once the session ended writes the session file without a
// session, as the program's does, then runs `after_persist` (what another
// process does meanwhile).
class FakeLogoutClient final : public LogoutClient {
 public:
  FakeLogoutClient(std::shared_ptr<LocalKeyProvider> provider, bool remote_fails, std::string dir)
      : provider_(std::move(provider)), remote_fails_(remote_fails), dir_(std::move(dir)) {}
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
    auto writing = testing::write_session_file(dir_, provider_, std::nullopt);
    auto written = co_await std::move(writing);
    EXPECT_TRUE(written.has_value()) << written.error().message();
    if (after_persist) after_persist();
  }
  boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> key_provider() override {
    co_return provider_;
  }
  std::string session_dir() const override { return dir_; }
  std::optional<std::string> session_uid() const override { return "s1"; }
  std::vector<std::string> events_;
  std::function<void()> after_persist;

 private:
  std::shared_ptr<LocalKeyProvider> provider_;
  bool remote_fails_;
  std::string dir_;
};

TEST_F(LogoutTest, LogoutRemovesTheKeyAndTheDirectory) {
  fill_session_dir();
  FakeLogoutClient client(std::make_shared<FsKeyProvider>(session_dir_), false, session_dir_);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(run_logout(client)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Successfully logged out\n");
  EXPECT_EQ(client.events_, (std::vector<std::string>{"telemetry", "remote", "persist"}));
  EXPECT_FALSE(fs::exists(session_dir_));
}

TEST_F(LogoutTest, FailedRemoteLogoutKeepsEverything) {
  fill_session_dir();
  FakeLogoutClient client(std::make_shared<FsKeyProvider>(session_dir_), true, session_dir_);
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

// What another process does while the logout writes its ended session and
// removes the session directory.
enum class Beside {
  // Nothing: the session file holds no session.
  Nothing,
  // A token login stored its own session (another id) in the gap.
  LoginStoredItsSession,
  // A login holds the logins' lock: a token login's exclusively, a web
  // login's shared.
  TokenLoginUnderWay,
  WebLoginUnderWay,
};

// The logout ends its session whatever stands beside it, and removes the
// session directory only when nothing but what it ended is there and no
// login holds the logins' lock: a login's session or one under way stays
// whole, key files included.
TEST_F(LogoutTest, LogoutRemovesOnlyTheSessionItEnded) {
  struct Case {
    const char* name;
    Beside beside;
    bool removed;
  };
  const Case cases[] = {
      {"Nothing", Beside::Nothing, true},
      {"LoginStoredItsSession", Beside::LoginStoredItsSession, false},
      {"TokenLoginUnderWay", Beside::TokenLoginUnderWay, false},
      {"WebLoginUnderWay", Beside::WebLoginUnderWay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made and held anew once a case before removed it, as a command that
    // starts after a removal holds its directory.
    fs::remove_all(session_dir_);
    ASSERT_TRUE(base::hold_session_dir(session_dir_).has_value());
    put(session_dir_ + "/local.key", std::string(32, 'k'));
    ::chmod((session_dir_ + "/local.key").c_str(), 0600);
    put(session_dir_ + "/pat_key", "p");
    auto provider = std::make_shared<FsKeyProvider>(session_dir_);
    auto stored = run(testing::write_session_file(session_dir_, provider, "s1"));
    ASSERT_TRUE(stored.has_value()) << base::format_with_causes(stored.error());
    std::optional<SessionLockGuard> login;
    FakeLogoutClient client(provider, false, session_dir_);
    client.after_persist = [&] {
      FileSessionLock lock(session_dir_ + "/" + kLoginLockFileName);
      switch (c.beside) {
        case Beside::Nothing:
          return;
        case Beside::LoginStoredItsSession: {
          auto written = run(testing::write_session_file(session_dir_, provider, "s2"));
          ASSERT_TRUE(written.has_value()) << written.error().message();
          return;
        }
        case Beside::TokenLoginUnderWay:
        case Beside::WebLoginUnderWay: {
          auto taken = run(c.beside == Beside::TokenLoginUnderWay ? lock.lock_exclusive() : lock.lock_shared());
          ASSERT_TRUE(taken.has_value()) << taken.error().message();
          login = std::move(*taken);
          return;
        }
      }
    };
    ::testing::internal::CaptureStdout();
    auto done = run(run_logout(client));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Successfully logged out\n");
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(client.events_, (std::vector<std::string>{"telemetry", "remote", "persist"}));
    EXPECT_EQ(fs::exists(session_dir_), !c.removed);
    for (const char* name : {"session.json", "local.key", "pat_key"}) {
      EXPECT_EQ(fs::exists(session_dir_ + "/" + name), !c.removed) << name;
    }
    if (c.beside == Beside::LoginStoredItsSession) {
      auto holds = run(holds_ended_session(session_dir_, provider, "s2"));
      ASSERT_TRUE(holds.has_value()) << holds.error().message();
      EXPECT_TRUE(*holds) << "the login's session is not the one stored";
    }
    login.reset();
  }
}

TEST_F(LogoutTest, KeyThatCannotBeRemovedOnlyWarns) {
  fill_session_dir();
  int removals = 0;
  FakeLogoutClient client(std::make_shared<RecordingProvider>(&removals, true), false, session_dir_);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(run(run_logout(client)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Successfully logged out\n");
  EXPECT_EQ(removals, 1);
  EXPECT_FALSE(fs::exists(session_dir_));
}

}  // namespace
}  // namespace kivo::cli
