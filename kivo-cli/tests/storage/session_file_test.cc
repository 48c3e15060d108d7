/*
 * Checks how the session file is written, read, refused and deleted in a real directory, and how
 * its lock keeps processes apart. The storage's coroutines are driven to their end by run(), and
 * the outcome is then looked at from outside, through stat, directory listings and file contents.
 * The lock tests take the other side with flock(1) in a child process: start the holder, wait
 * until it has the lock, run the code under test, then reap the child. The schedule of retries and
 * warnings is tested apart from any lock, with made-up times.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "base/error_text.h"
#include "base/temp_name.h"
#include "cli_test_support.h"
#include "storage/session_file_lock.h"
#include "storage/session_storage.h"

namespace kivo::cli {
namespace {

using testing::CliTest;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

class SessionFileTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    fs::create_directories(session_dir_);
    path_ = session_dir_ + "/session.json";
    storage_ = std::make_unique<FileSessionStorage>(path_);
  }
  // Lists every entry of the session directory, sorted because directory_iterator gives no fixed
  // order. Tests compare the whole list, which is what reveals a temporary file left behind by a
  // write.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(session_dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string path_;
  std::unique_ptr<FileSessionStorage> storage_;
};

// Only the last extension is replaced, so a.b.c gives a.b.lock. A leading dot starts no extension:
// .hidden keeps its whole name and gets .lock appended.
TEST(LockFilePath, ReplacesTheExtension) {
  EXPECT_EQ(lock_file_path("/d/session.json"), "/d/session.lock");
  EXPECT_EQ(lock_file_path("/d/session"), "/d/session.lock");
  EXPECT_EQ(lock_file_path("/d/.hidden"), "/d/.hidden.lock");
  EXPECT_EQ(lock_file_path("/d/a.b.c"), "/d/a.b.lock");
}

// A missing file is a successful result holding nothing, not an error, and deleting it succeeds as
// well, so callers need not look first.
TEST_F(SessionFileTest, WithoutAFileThereIsNothing) {
  auto read = run(storage_->read_session_file());
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(run(storage_->session_file_exists()));
  EXPECT_TRUE(run(storage_->delete_session_file()).has_value());
}

TEST_F(SessionFileTest, WritesLandWholeAndOwnerOnly) {
  // The second content is one byte after a thousand: a write in place that did not truncate would
  // leave 999 old bytes for the read below to find.
  std::vector<std::uint8_t> first(1000, 'a'), second = {'b'};
  ASSERT_TRUE(run(storage_->write_session_file(first)).has_value());
  ASSERT_TRUE(run(storage_->write_session_file(second)).has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"session.json"});  // no temporary file left
  auto read = run(storage_->read_session_file());
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, second);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(run(storage_->session_file_exists()));
  EXPECT_TRUE(run(storage_->delete_session_file()).has_value());
  EXPECT_FALSE(fs::exists(path_));
}

// Reading and the existence check take a directory at the path as no file, but the delete reports
// an error, so its caller learns that something still stands there.
TEST_F(SessionFileTest, DirectoryInPlaceOfTheFile) {
  fs::create_directory(path_);
  auto read = run(storage_->read_session_file());
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_FALSE(run(storage_->session_file_exists()));
  auto deleted = run(storage_->delete_session_file());
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), "Error deleting session file");
}

// Tries a link to a file that exists and then one to nothing. Writing is refused for both, while
// reading refuses the first and takes the dangling one as no file. The target is looked at after
// each write, because a write that followed the link would have changed or created it.
TEST_F(SessionFileTest, LinksAreRefused) {
  const std::string refusal = "Session file is a symlink, which is not allowed for security reasons";
  put(base_ + "/elsewhere", "old");
  fs::create_symlink(base_ + "/elsewhere", path_);
  auto read = run(storage_->read_session_file());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), refusal);
  auto write = run(storage_->write_session_file(std::vector<std::uint8_t>{'x'}));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error().message(), refusal);
  EXPECT_EQ(slurp(base_ + "/elsewhere"), "old");
  // The existence check says yes to a link that a read refuses, so a yes is no promise that the
  // read succeeds.
  EXPECT_TRUE(run(storage_->session_file_exists()));

  // This takes away the link and not its target, and frees the path for the next link.
  fs::remove(path_);
  fs::create_symlink(base_ + "/nowhere", path_);
  auto dangling = run(storage_->read_session_file());
  ASSERT_TRUE(dangling.has_value());
  EXPECT_FALSE(dangling->has_value());
  EXPECT_EQ(run(storage_->write_session_file(std::vector<std::uint8_t>{'x'})).error().message(), refusal);
  EXPECT_FALSE(fs::exists(base_ + "/nowhere"));
}

TEST_F(SessionFileTest, TheDirectoryIsNeitherFollowedThroughALinkNorAnotherUsers) {
  // The directory swapped for a link to one holding a planted file after the
  // program checked it: nothing is read from, written to or deleted there.
  const std::string other = base_ + "/other";
  fs::create_directories(other);
  put(other + "/session.json", "planted");
  // Moved and not deleted, so that the real directory can come back for the second half. The
  // storage was made before the swap and keeps using the same path.
  fs::rename(session_dir_, base_ + "/moved");
  fs::create_symlink(other, session_dir_);
  auto read = run(storage_->read_session_file());
  ASSERT_FALSE(read.has_value());
  // The message differs from the one for a linked session file: here the directory is the link,
  // and session.json inside it is a plain file.
  EXPECT_EQ(read.error().message(), "Error opening session directory");
  auto wrote = run(storage_->write_session_file(std::vector<std::uint8_t>{'x'}));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message(), "Error opening session directory");
  EXPECT_FALSE(run(storage_->session_file_exists()));
  EXPECT_FALSE(run(storage_->delete_session_file()).has_value());
  EXPECT_EQ(slurp(other + "/session.json"), "planted");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(other)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"session.json"});

  // A directory of another user is not written in.
  fs::remove(session_dir_);
  // The directory comes back under its own name still empty, which the listing at the end relies
  // on.
  fs::rename(base_ + "/moved", session_dir_);
  // (Giving it to another user needs root.)
  if (::geteuid() != 0) return;
  // All that matters about the new owner is that it differs from the caller, who is root (0) once
  // this line is reached.
  ASSERT_EQ(::chown(session_dir_.c_str(), 65534, 65534), 0);
  wrote = run(storage_->write_session_file(std::vector<std::uint8_t>{'x'}));
  // Ownership goes back before the outcome is asserted: a failed ASSERT leaves the test at once,
  // and the directory would stay with the other user.
  ASSERT_EQ(::chown(session_dir_.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message(), "Session directory " + session_dir_ + " is not owned by the current user");
  EXPECT_EQ(names(), std::vector<std::string>{});
}

// A bare file name has an empty parent path in std::filesystem. The write needs a directory to put
// its temporary file in and does not fall back on the current one.
TEST_F(SessionFileTest, PathWithoutParentCannotBeWritten) {
  FileSessionStorage bare("session.json");
  auto wrote = run(bare.write_session_file(std::vector<std::uint8_t>{'x'}));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message(), "Session file has no parent directory");
}

TEST_F(SessionFileTest, FailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  // A file cannot be renamed over a directory, so this write gets as far as its last step and
  // fails there.
  fs::create_directory(path_);
  put(path_ + "/inside", "x");  // a non-empty directory cannot be replaced
  auto wrote = run(storage_->write_session_file(std::vector<std::uint8_t>{'x'}));
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message(), "Error atomically replacing session file");
  EXPECT_EQ(names(), std::vector<std::string>{"session.json"});
}

// Whatever stands at the temporary names this process takes next (a
// leftover of a run killed before its rename, whose PID a later process
// got; a file of the user's elsewhere, linked in at them) is passed over
// untouched, and the save lands whole under a later name. When every name
// it may try is taken, the save fails saying so, with nothing planted
// touched.
TEST_F(SessionFileTest, TakenTemporaryNamesAreNeverWritten) {
  // A Leftover is a file of its own. A Link is a second hard link to the file outside, so anything
  // written through that name, or a mode set through it, would change the user's file.
  enum class Planted { Leftover, Link };
  struct Case {
    const char* name;
    Planted planted;
    int count;
    bool saved;
  };
  // Eight taken names leave later ones to try. With kTempNameTries taken, every try meets a
  // planted file and the save has to give up.
  const Case cases[] = {
      {"leftovers", Planted::Leftover, 8, true},
      {"links to a file of the user's elsewhere", Planted::Link, 8, true},
      {"every name it may try", Planted::Leftover, base::kTempNameTries, false},
  };
  const std::string outside = base_ + "/letter.txt";
  const std::vector<std::uint8_t> saved = {'n', 'e', 'w'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts empty, since the listing at its end is compared exactly and files of the
    // round before would spoil it.
    fs::remove_all(session_dir_);
    fs::create_directories(session_dir_);
    put(outside, "the user's own");
    ::chmod(outside.c_str(), 0644);
    // The names after the one the process gives now.
    const std::string given = new_session_temp_name();
    // The name ends in the process id and a counter, and asking for one uses it up. If it was
    // session.tmp.77.4, the next save starts at 5, so the planting starts there too. Nothing else
    // may take a name between this line and the write, or the planted names would miss it.
    const unsigned long next = std::stoul(given.substr(given.rfind('.') + 1)) + 1;
    std::vector<std::string> planted;
    for (int i = 0; i < c.count; ++i) {
      planted.push_back(fmt::format("session.tmp.{}.{}", ::getpid(), next + i));
      const std::string at = session_dir_ + "/" + planted.back();
      if (c.planted == Planted::Leftover) {
        put(at, "stale leftover");
      } else {
        ASSERT_EQ(::link(outside.c_str(), at.c_str()), 0);
      }
    }
    auto wrote = run(storage_->write_session_file(saved));
    for (const std::string& name : planted) {
      EXPECT_EQ(slurp(session_dir_ + "/" + name), c.planted == Planted::Leftover ? "stale leftover" : "the user's own");
    }
    EXPECT_EQ(slurp(outside), "the user's own");
    // The mode is still 0644. Hard links share one inode, so tightening a planted name to 0600
    // would show up here.
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::vector<std::string> want = planted;
    if (c.saved) {
      ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
      auto read = run(storage_->read_session_file());
      ASSERT_TRUE(read.has_value() && read->has_value());
      EXPECT_EQ(std::vector<std::uint8_t>((*read)->begin(), (*read)->end()), saved);
      EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      want.push_back("session.json");
    } else {
      ASSERT_FALSE(wrote.has_value());
      // The text may sit in a cause below the outermost error, so the whole chain is searched.
      EXPECT_NE(base::format_with_causes(wrote.error()).find("No free temporary name after 100 tries"),
                std::string::npos)
          << base::format_with_causes(wrote.error());
    }
    // The planted names are in the order of their counters, which is not the order of text: .10
    // sorts before .9. names() sorts as text, so this list must as well.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);
  }
}

// The delay starts at 2 ms and doubles with each call: the sixth is 64, and the seventh would be
// 128 but is held at 100.
TEST(LockWaitSchedule, DelaysDoubleUpToOneHundredMilliseconds) {
  LockWait wait;
  std::vector<long> got;
  for (int i = 0; i < 9; ++i) got.push_back(std::chrono::duration_cast<milliseconds>(wait.next_delay()).count());
  EXPECT_EQ(got, (std::vector<long>{2, 4, 8, 16, 32, 64, 100, 100, 100}));
}

TEST(LockWaitSchedule, WarnsAtTenThenEveryThirtySeconds) {
  struct Step {
    LockWait::Duration elapsed;
    std::optional<std::string> want;
  };
  // The times rise as in one long wait. 9999 ms falls just short of the first warning and 10003 ms
  // brings it. 39 s is too soon for another, 40.5 s is not, and the message cuts that to whole
  // seconds, 40.
  const Step steps[] = {
      {milliseconds(9999), std::nullopt},
      {milliseconds(10003), "Waited 10s for another kivo-cli process to release the session lock (Exclusive)"},
      {seconds(39), std::nullopt},
      {milliseconds(40500), "Waited 40s for another kivo-cli process to release the session lock (Exclusive)"},
      {seconds(69), std::nullopt},
      {seconds(71), "Waited 71s for another kivo-cli process to release the session lock (Exclusive)"},
  };
  LockWait wait;
  for (const Step& s : steps) EXPECT_EQ(wait.warning_at(s.elapsed, LockKind::Exclusive), s.want);
  // A new object, since the first has already given its warnings. Exactly ten seconds is enough,
  // and the message names the kind of lock asked for.
  LockWait shared;
  EXPECT_EQ(shared.warning_at(seconds(10), LockKind::Shared),
            "Waited 10s for another kivo-cli process to release the session lock (Shared)");
}

// Holds the lock file with flock(1) in another process for `hold`. The
// holder leads a process group of its own, so that a test can end it with
// its command before the hold is over: kill(-pid, ...).
pid_t hold_with_flock(const std::string& lock_path, const char* mode, double hold) {
  // The child makes itself leader of its group before it becomes flock, so the sleep that flock
  // starts belongs to the group too. If flock cannot be started, _exit ends the child without
  // running the test program's exit handlers. The caller has to reap the child.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // flock keeps the lock for as long as its command runs, so the length of the sleep is the
    // length of the hold.
    std::string sleep = "sleep " + std::to_string(hold);
    ::execlp("flock", "flock", mode, lock_path.c_str(), "-c", sleep.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits until flock(1) holds the lock: a non-blocking exclusive try fails.
void wait_until_held(const std::string& lock_path) {
  // Up to 200 tries with 10 ms between them, so about two seconds and the time the commands take.
  // A try that does get the lock gives it back as soon as `true` ends.
  for (int i = 0; i < 200; ++i) {
    std::string cmd = "flock -n -x '" + lock_path + "' true 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

// The path must be the one the storage locks for session.json, or the holder and the code under
// test would lock different files and never meet.
class SessionLockTest : public SessionFileTest {
 protected:
  void SetUp() override {
    SessionFileTest::SetUp();
    // A fatal failure here keeps the test body from running, so a machine without flock(1) reports
    // a failure and not a pass.
    if (std::system("command -v flock >/dev/null 2>&1") != 0) FAIL() << "flock(1) is not installed";
    lock_path_ = session_dir_ + "/session.lock";
  }
  std::string lock_path_;
};

TEST_F(SessionLockTest, ExclusiveWaitsForAnotherProcessHoldingIt) {
  put(lock_path_, "");
  pid_t holder = hold_with_flock(lock_path_, "-x", 2.0);
  wait_until_held(lock_path_);
  auto lock = storage_->session_lock();
  auto start = std::chrono::steady_clock::now();
  auto guard = run(lock->lock_exclusive());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(guard.has_value()) << guard.error().message();
  int status = 0;
  ::waitpid(holder, &status, 0);
  // It waited for the holder's two seconds (less what the start of the
  // holder took), and took the lock soon after it was let go: the retries
  // are 100 ms apart at most.
  EXPECT_GE(waited, seconds(1));
  EXPECT_LE(waited, seconds(4));
  // While the guard lives, no other process gets the lock.
  EXPECT_NE(std::system(("flock -n -s '" + lock_path_ + "' true").c_str()), 0);
  { auto released = std::move(*guard); }
  // The guard was moved into a local that died at once, which let the lock go; what is left in
  // `guard` no longer holds it, so an outside try now succeeds.
  EXPECT_EQ(std::system(("flock -n -x '" + lock_path_ + "' true").c_str()), 0);
}

TEST_F(SessionLockTest, SharedHoldersCoexist) {
  put(lock_path_, "");
  pid_t holder = hold_with_flock(lock_path_, "-s", 30.0);
  wait_until_held(lock_path_);
  auto start = std::chrono::steady_clock::now();
  auto guard = run(storage_->session_lock()->lock_shared());
  ASSERT_TRUE(guard.has_value());
  // Taken beside the other holder, which still holds: not after its 30 s.
  EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0) << "the holder had ended";
  // The limit is half of the holder's 30 s, which leaves a slow machine room and still tells a
  // lock taken beside the holder from one taken after it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(15));
  ::kill(-holder, SIGTERM);
  ::waitpid(holder, nullptr, 0);
}

// flock(2) ties a lock to the open file, not to the process, so two opens in one process exclude
// each other. A lock kept per process, as fcntl's classic ones are, would let the second caller
// through.
TEST_F(SessionLockTest, TwoHandlesInOneProcessExcludeEachOther) {
  auto lock = storage_->session_lock();
  auto first = run(lock->lock_exclusive());
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> got{false};
  std::thread second([&] {
    auto g = run(lock->lock_exclusive());
    got = g.has_value();
  });
  // Time for the second thread to start and retry. With delays of 2, 4, 8, 16, 32 and 64 ms, six
  // retries fit into the first 126 ms.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_FALSE(got);
  { auto released = std::move(*first); }
  // Joined only after the release: while the first guard held the lock, the thread would still be
  // waiting for it.
  second.join();
  EXPECT_TRUE(got);
}

// A lock got on a removed file would shut out no one, as the next process to open the path would
// create and lock another file. The waiter therefore has to end up with the file that the path
// names.
TEST_F(SessionLockTest, LockFileRemovedWhileWaitingIsCreatedAgain) {
  put(lock_path_, "");
  struct stat before;
  ::stat(lock_path_.c_str(), &before);
  // The hold of 0.6 s outlasts the removal at 200 ms, so the file goes while the holder has it
  // locked and the waiter is still waiting.
  pid_t holder = hold_with_flock(lock_path_, "-x", 0.6);
  wait_until_held(lock_path_);
  std::thread remover([&] {
    std::this_thread::sleep_for(milliseconds(200));
    fs::remove(lock_path_);
  });
  auto guard = run(storage_->session_lock()->lock_exclusive());
  remover.join();
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(guard.has_value());
  struct stat after;
  ASSERT_EQ(::stat(lock_path_.c_str(), &after), 0);
  // The lock is held on the file the path names now.
  EXPECT_NE(std::system(("flock -n -x '" + lock_path_ + "' true").c_str()), 0);
}

// One try: taken only when no other process holds the lock in any mode,
// and never after a wait.
TEST_F(SessionLockTest, TryExclusiveTakesTheLockOnlyWhenNoOneHoldsIt) {
  // The empty mode means no holder. A shared holder must stop the try as an exclusive one does.
  for (const char* mode : {"", "-s", "-x"}) {
    SCOPED_TRACE(*mode ? mode : "free");
    put(lock_path_, "");
    pid_t holder = -1;
    if (*mode) {
      holder = hold_with_flock(lock_path_, mode, 30.0);
      wait_until_held(lock_path_);
    }
    FileSessionLock lock(lock_path_);
    // The guard lives until the end of the round, so the lock is free again before the next round
    // starts its holder.
    auto taken = lock.try_lock_exclusive();
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    // A busy lock is a successful result holding nothing, not an error, which is why the assert
    // above applies to every round.
    EXPECT_EQ(taken->has_value(), holder < 0);
    if (holder >= 0) {
      ::kill(-holder, SIGTERM);
      ::waitpid(holder, nullptr, 0);
    } else {
      EXPECT_TRUE((*taken)->holds());
      // Even a shared try from outside fails, which shows that the lock was taken exclusively.
      EXPECT_NE(std::system(("flock -n -s '" + lock_path_ + "' true").c_str()), 0);
    }
  }
}

// A missing lock file is created, but not a missing directory: that ends the call with an error
// and is not waited for.
TEST_F(SessionFileTest, LockFileNeedsItsDirectory) {
  FileSessionLock lock(base_ + "/missing/session.lock");
  auto guard = run(lock.lock_exclusive());
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error().message(), "Error opening session lock file " + base_ + "/missing/session.lock");
}

}  // namespace
}  // namespace kivo::cli
