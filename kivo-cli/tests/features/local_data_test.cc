#include "features/local_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli_test_support.h"
#include "storage/session_file_lock.h"
#include "storage/session_files.h"

namespace kivo::cli {
namespace {

using testing::CliTest;
namespace fs = std::filesystem;

// What the logins' lock is when the removal tries it.
enum class LoginsLock { Free, HeldShared, HeldExclusive, SecondHardLink, Fifo };

struct RemovalCase {
  const char* name;
  LoginsLock lock;
  bool still_left;  // what the look again says
  LeftSessionRemoval want;
  int looks;  // how many times the look again is asked
};

class RemoveLeftSessionTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    fs::create_directories(session_dir_);
    put(session_dir_ + "/session.json", "s");
    put(session_dir_ + "/pat_key", std::string(32, 'p'));
    put_secret(session_dir_ + "/local.key", std::string(32, 'k'));
    login_lock_ = session_dir_ + "/" + kLoginLockFileName;
  }
  void TearDown() override {
    held_.reset();
    CliTest::TearDown();
  }

  // Sets the logins' lock up as `lock` says; a held lock is held through a
  // descriptor of its own, as another process holds it.
  void prepare(LoginsLock lock) {
    switch (lock) {
      case LoginsLock::Free:
        return;
      case LoginsLock::HeldShared:
      case LoginsLock::HeldExclusive: {
        FileSessionLock other(login_lock_);
        auto taken = run(lock == LoginsLock::HeldShared ? other.lock_shared() : other.lock_exclusive());
        ASSERT_TRUE(taken.has_value()) << taken.error().message();
        held_ = std::move(*taken);
        return;
      }
      case LoginsLock::SecondHardLink:
        put(login_lock_, "");
        ASSERT_EQ(::link(login_lock_.c_str(), (base_ + "/elsewhere.lock").c_str()), 0);
        return;
      case LoginsLock::Fifo:
        ASSERT_EQ(::mkfifo(login_lock_.c_str(), 0600), 0);
        return;
    }
  }

  std::string login_lock_;
  std::optional<SessionLockGuard> held_;
};

// Whether another descriptor could take the logins' lock exclusively now.
bool logins_lock_free(const std::string& path) {
  FileSessionLock other(path);
  auto taken = other.try_lock_exclusive();
  return taken && taken->has_value();
}

// The session goes only under the logins' lock taken at once, and only when
// the look again, asked under it, still finds it left by no login.
TEST_F(RemoveLeftSessionTest, RemovesOnlyUnderTheLoginsLockAfterTheLookAgain) {
  const RemovalCase cases[] = {
      {"Free", LoginsLock::Free, true, LeftSessionRemoval::Removed, 1},
      {"NoLongerLeft", LoginsLock::Free, false, LeftSessionRemoval::NoLongerLeft, 1},
      {"HeldShared", LoginsLock::HeldShared, true, LeftSessionRemoval::LoginUnderWay, 0},
      {"HeldExclusive", LoginsLock::HeldExclusive, true, LeftSessionRemoval::LoginUnderWay, 0},
      {"SecondHardLink", LoginsLock::SecondHardLink, true, LeftSessionRemoval::LoginUnderWay, 0},
      {"Fifo", LoginsLock::Fifo, true, LeftSessionRemoval::LoginUnderWay, 0},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    prepare(c.lock);
    int looks = 0;
    int key_removals = 0;
    auto removed = run(remove_left_session(
        [&looks, &c]() -> boost::asio::awaitable<base::Result<bool>> {
          ++looks;
          co_return c.still_left;
        },
        [&key_removals]() -> boost::asio::awaitable<void> {
          ++key_removals;
          co_return;
        }));
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(*removed, c.want);
    EXPECT_EQ(looks, c.looks);
    const bool gone = c.want == LeftSessionRemoval::Removed;
    EXPECT_EQ(key_removals, gone ? 1 : 0);
    EXPECT_EQ(fs::exists(session_dir_), !gone);
    for (const char* name : {"session.json", "pat_key", "local.key"}) {
      EXPECT_EQ(fs::exists(session_dir_ + "/" + name), !gone) << name;
    }
  }
}

TEST_F(RemoveLeftSessionTest, AFailedLookAgainRemovesNothing) {
  auto removed = run(remove_left_session(
      []() -> boost::asio::awaitable<base::Result<bool>> { co_return base::fail("Error loading local session"); }));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "Error loading local session");
  EXPECT_TRUE(fs::exists(session_dir_ + "/session.json"));
}

// The logins' lock stays, held, until everything else went: a login that
// started while the keys were removed would otherwise lock a file of its own
// and have its session removed by the removal's next round.
TEST_F(RemoveLeftSessionTest, TheLoginsLockIsHeldAndKeptUntilEverythingElseWent) {
  bool lock_kept = false;
  bool lock_held = false;
  auto removed = run(remove_left_session([]() -> boost::asio::awaitable<base::Result<bool>> { co_return true; },
                                         [&]() -> boost::asio::awaitable<void> {
                                           // Run between the passes, once everything before the key files went.
                                           lock_kept = fs::exists(login_lock_);
                                           lock_held = !logins_lock_free(login_lock_);
                                           co_return;
                                         }));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, LeftSessionRemoval::Removed);
  EXPECT_TRUE(lock_kept);
  EXPECT_TRUE(lock_held);
  EXPECT_FALSE(fs::exists(session_dir_));
}

}  // namespace
}  // namespace kivo::cli
