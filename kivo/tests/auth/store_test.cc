#include "kivo/auth/store.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/testing/run.h"
#include "kivo/auth/environment.h"
#include "kivo/auth/tavik_store.h"
#include "kivo/crypto/symmetric.h"

namespace kivo::auth {
namespace {

namespace asio = boost::asio;

// The session file that several "processes" share.
struct SharedFile {
  std::mutex mutex;
  std::optional<base::Bytes> bytes;
  // Counts writes that succeeded. A write that is made to fail returns before reaching it, so
  // tests can tell a skipped write from a repeated one.
  int writes = 0;
};

// Neither waits nor excludes: shared and exclusive requests both get a guard at once. The tests
// therefore cover merging and ordering, not mutual exclusion. Setting fail makes both kinds of
// request return an error.
class MemoryLock final : public SessionLock {
 public:
  bool fail = false;
  asio::awaitable<base::Result<SessionLockGuard>> lock_shared() override { co_return take(); }
  asio::awaitable<base::Result<SessionLockGuard>> lock_exclusive() override { co_return take(); }

 private:
  base::Result<SessionLockGuard> take() {
    if (fail) return base::fail("lock refused");
    return SessionLockGuard(std::make_unique<SessionLockGuard::Held>());
  }
};

// Two instances built on the same SharedFile act as two processes using one session file, each
// with its own lock object and its own write failures.
class MemoryStorage final : public SessionStorage {
 public:
  MemoryStorage(std::shared_ptr<SharedFile> file, std::shared_ptr<SessionLock> lock)
      : file_(std::move(file)), lock_(std::move(lock)) {}
  bool fail_writes = false;
  // What every write fails with while set, as the session file's writer
  // gives it.
  std::optional<base::Error> write_error;
  asio::awaitable<base::Result<std::optional<base::Bytes>>> read_session_file() override {
    std::lock_guard l(file_->mutex);
    co_return file_->bytes;
  }
  asio::awaitable<base::Result<void>> write_session_file(std::span<const std::uint8_t> data) override {
    // Both failures return before the file is touched, so the old bytes and the write count stay
    // as they were. If both are set, this one wins.
    if (fail_writes) co_return base::fail("disk full");
    if (write_error) co_return std::unexpected(*write_error);
    std::lock_guard l(file_->mutex);
    file_->bytes = base::Bytes(data.begin(), data.end());
    ++file_->writes;
    co_return base::Result<void>{};
  }
  asio::awaitable<bool> session_file_exists() override { co_return file_->bytes.has_value(); }
  asio::awaitable<base::Result<void>> delete_session_file() override {
    std::lock_guard l(file_->mutex);
    file_->bytes.reset();
    co_return base::Result<void>{};
  }
  // Null when the Process was built without a lock, which makes the store treat its own session as
  // the one that counts.
  std::shared_ptr<SessionLock> session_lock() override { return lock_; }

 private:
  std::shared_ptr<SharedFile> file_;
  std::shared_ptr<SessionLock> lock_;
};

// The key is 32 bytes of one fill value. Providers with equal fills open each other's records, and
// a different fill plays the part of a wrong key.
class FixedKey final : public LocalKeyProvider {
 public:
  explicit FixedKey(std::uint8_t fill) : key_(base::Bytes(32, fill)) {}
  // Hands out a copy and keeps its own, since the same provider is asked again for later reads and
  // writes.
  asio::awaitable<base::Result<LocalKey>> get_key() override { co_return key_.clone(); }
  asio::awaitable<base::Result<void>> remove_key() override { co_return base::Result<void>{}; }

 private:
  base::SecretBytes key_;
};

// Queues tasks and runs them only when told, so tests choose the order.
class ManualSpawner final : public TaskSpawner {
 public:
  bool refuse = false;
  std::vector<asio::awaitable<void>> tasks;
  // A refused task is destroyed without having run. That drops whatever the task holds, which is
  // how a waiting CompletionHandle still gets fired.
  base::Result<void> spawn(asio::awaitable<void> task) override {
    if (refuse) return base::fail("no runtime");
    tasks.push_back(std::move(task));
    return {};
  }
  bool can_spawn() const override { return !refuse; }
  asio::awaitable<void> run_all() {
    while (!tasks.empty()) {
      // The task leaves the queue before it runs, because a running task may spawn another and so
      // move the vector's elements. The loop goes on until those later tasks have run too.
      auto t = std::move(tasks.front());
      tasks.erase(tasks.begin());
      co_await std::move(t);
    }
  }
};

// On one thread: each test orders the store's steps itself.
template <class T>
T run(asio::awaitable<T> task) {
  return base::testing::run(std::move(task), 1);
}
void run_void(asio::awaitable<void> task) { base::testing::run_void(std::move(task), 1); }

// One simulated process. The lock and spawner are initialised before the constructor body, which
// hands them to the storage and the store. The default key fill, 7, matches that of file_record,
// so a test that picks another key must pass it there as well.
struct Process {
  std::shared_ptr<MemoryLock> lock = std::make_shared<MemoryLock>();
  std::shared_ptr<MemoryStorage> storage;
  std::shared_ptr<ManualSpawner> spawner = std::make_shared<ManualSpawner>();
  std::shared_ptr<SharedSessionStore> store;

  Process(std::shared_ptr<SharedFile> file, bool with_lock = true, std::uint8_t key = 7) {
    storage = std::make_shared<MemoryStorage>(file, with_lock ? lock : nullptr);
    store = new_session_store(tavik::Env::prod(), storage, std::make_shared<FixedKey>(key), spawner);
  }
  // Gives a new copy on each call, but the copies share the same parts, so a change made through
  // one is seen through the next.
  SessionStoreState state() const { return store->copy(); }
  std::optional<tavik::Auth> session() const { return stored_session(state()); }
  void set(std::optional<tavik::Auth> auth) const { change_stored_session(state(), std::move(auth)); }
  base::Result<void> save() const { return run(save_session_store(state())); }
  void reload() const { run_void(reload_session_store(state())); }
  void run_tasks() const { run_void(spawner->run_all()); }
};

// The user id is the same for all of these; only the uid differs, and that is what tells the
// sessions apart in comparisons.
tavik::Auth user(const char* uid) { return tavik::Auth::internal("user", uid, tavik::Tokens::access("a", "r")); }

// Opens the file with a fresh key provider and no store, so it shows what was really written and
// not what a process holds in memory. It returns nothing when the file is absent, and also when it
// cannot be read, which is recorded as a test failure.
std::optional<SerializedStore> file_record(const std::shared_ptr<SharedFile>& file, std::uint8_t key = 7) {
  if (!file->bytes) return std::nullopt;
  auto provider = std::make_shared<FixedKey>(key);
  auto r = run(read_serialized_store(*file->bytes, *provider));
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::optional(*r) : std::nullopt;
}

// A missing file is not an error: the load succeeds with no record. A wrong key and a payload that
// is not a record both fail, each with its own message.
TEST(SessionStore, LoadErrors) {
  auto file = std::make_shared<SharedFile>();
  Process a(file);
  auto none = run(load_session_store(a.storage, std::make_shared<FixedKey>(7)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  a.set(user("s1"));
  ASSERT_TRUE(a.save());
  auto other_key = run(load_session_store(a.storage, std::make_shared<FixedKey>(8)));
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message(), "Error decrypting session: Error");

  // Sealed correctly, but not a record.
  std::string text = "{}";
  // Uses the same key bytes as the load below, so decryption passes and the error comes from the
  // JSON step, which finds no env.
  auto blob = encrypt_symmetric(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                base::Bytes(32, 7), EncryptionTagKind::None);
  file->bytes = *blob;
  auto bad = run(load_session_store(a.storage, std::make_shared<FixedKey>(7)));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Error deserializing json: missing field `env`"));
}

// Whether a reload changes the session depends on pending changes. With none, B takes s1 from the
// file. With s2 unwritten it ignores A's s3, and its save then puts s2 over s3.
TEST(SessionStore, OtherProcessesSeeLoginLogoutAndKeepTheirOwnChanges) {
  auto file = std::make_shared<SharedFile>();
  Process a(file), b(file);
  a.set(user("s1"));
  ASSERT_TRUE(a.save());
  b.reload();
  EXPECT_EQ(b.session(), user("s1"));

  // B changed its tokens and has not written them: a reload keeps them.
  b.set(user("s2"));
  a.set(user("s3"));
  ASSERT_TRUE(a.save());
  b.reload();
  EXPECT_EQ(b.session(), user("s2"));
  ASSERT_TRUE(b.save());
  EXPECT_EQ(file_record(file)->auth, user("s2"));

  // A forced logout elsewhere removes the file.
  file->bytes.reset();
  a.reload();
  EXPECT_FALSE(a.session());
  // With no file left, the save creates one again, holding a record whose auth is null.
  ASSERT_TRUE(a.save());
  EXPECT_FALSE(file_record(file)->auth);
}

// Expires 1000 seconds from now, so the cookie stays valid for the length of a test.
tavik::StoredCookie cookie(const char* name) {
  tavik::StoredCookie c;
  c.name = name;
  c.value = "v";
  c.origin_url = tavik::parse_url("https://h/").value();
  c.expiration = tavik::CookieExpiration::at(tavik::unix_now_seconds() + 1000);
  return c;
}

// A command loaded a user's record at its start; a token login beside it
// then wrote its own. The reload takes the token's record whole, and a
// write after it never puts the user's account type back.
TEST(SessionStore, ReloadTakesTheWholeRecord) {
  auto file = std::make_shared<SharedFile>();
  Process a(file), b(file);
  SerializedStore loaded;
  loaded.auth = tavik::Auth::internal("user-1", "s1", tavik::Tokens::access("a", "r", {"self"}));
  loaded.account_type = AccountType::User;
  loaded.session_lock_after_seconds = 300;
  loaded.cookies = {cookie("user-cookie")};
  // Filling the store counts as loading, not as a change, so the later reload is free to replace
  // all of it.
  fill_session_store(*a.store, loaded);

  const tavik::Auth token = tavik::Auth::internal("token-7", "s7", tavik::Tokens::access("a7", "r7", {"kivo"}));
  b.store->set_account_type(AccountType::PersonalAccessToken);
  b.set(token);
  // The lock delay and the cookie snapshot queue their own persists, so run_tasks writes B's
  // record without an explicit save.
  set_session_lock_delay(b.state(), 90);
  CookieSink sink(b.store);
  store_cookie_snapshot(sink, {cookie("token-cookie")});
  b.run_tasks();
  ASSERT_EQ(file_record(file)->account_type, AccountType::PersonalAccessToken);

  a.reload();
  SessionSlotView slot = view_stored_session(a.state());
  EXPECT_EQ(slot.session, token);
  // The user id and the scope flag must follow the session that was taken. The loaded record had
  // user-1 and only the self scope, so values left over from it would show here.
  EXPECT_EQ(slot.user_id, "token-7");
  EXPECT_TRUE(slot.has_kivo_scope);
  EXPECT_EQ(slot.account_type, AccountType::PersonalAccessToken);
  EXPECT_EQ(stored_account_type(a.state()), AccountType::PersonalAccessToken);
  EXPECT_EQ(session_lock_delay(a.state()), 90u);
  {
    // The cookies are read under their mutex, and the inner block gives it up before the save
    // below can need it.
    std::shared_lock lock(a.state().parts->cookie_mutex);
    ASSERT_EQ(a.state().parts->cookies.size(), 1u);
    EXPECT_EQ(a.state().parts->cookies[0].name, "token-cookie");
  }

  ASSERT_TRUE(a.save());
  auto r = file_record(file);
  EXPECT_EQ(r->auth, token);
  EXPECT_EQ(r->account_type, AccountType::PersonalAccessToken);
}

// An account type set here is a change of the slot: a reload before it is
// written keeps the slot as it is here, session and type, and the write
// carries both over the file's.
TEST(SessionStore, AccountTypeSetHereIsKeptUntilWritten) {
  auto file = std::make_shared<SharedFile>();
  Process a(file), b(file);
  a.set(user("s1"));
  ASSERT_TRUE(a.save());
  b.reload();
  b.store->set_account_type(AccountType::AgentSession);
  a.set(user("s2"));
  ASSERT_TRUE(a.save());
  b.reload();
  EXPECT_EQ(b.session(), user("s1"));
  EXPECT_EQ(stored_account_type(b.state()), AccountType::AgentSession);
  ASSERT_TRUE(b.save());
  EXPECT_EQ(file_record(file)->auth, user("s1"));
  EXPECT_EQ(file_record(file)->account_type, AccountType::AgentSession);
  // Setting the type it has changes nothing: the next reload takes the file.
  a.store->set_account_type(AccountType::User);
  // A still has s2 in memory, but that was already written and is no longer pending, so B's later
  // record replaces it.
  a.reload();
  EXPECT_EQ(a.session(), user("s1"));
  EXPECT_EQ(stored_account_type(a.state()), AccountType::AgentSession);
}

// Changes are tracked field by field. A write starts from the file's record and lays over it only
// what this process changed.
TEST(SessionStore, WriteMergesWhatThisProcessDidNotChange) {
  auto file = std::make_shared<SharedFile>();
  Process a(file), b(file);
  a.set(user("s1"));
  set_session_lock_delay(a.state(), 300);
  a.run_tasks();
  EXPECT_EQ(file_record(file)->session_lock_after_seconds, 300u);
  // B has no change of its own: its write takes A's session and lock delay.
  ASSERT_TRUE(b.save());
  auto r = file_record(file);
  EXPECT_EQ(r->auth, user("s1"));
  EXPECT_EQ(r->session_lock_after_seconds, 300u);
  // The merge goes both ways: B's write also brings the file's lock delay into B's own memory.
  EXPECT_EQ(session_lock_delay(b.state()), 300u);
}

// Without a lock the session in memory wins: the reload leaves it empty and the save puts a null
// auth over s1. The lock delay is still merged, so the 60 set by the other process stays.
TEST(SessionStore, WithoutALockTheFileNeverOverridesTheSession) {
  auto file = std::make_shared<SharedFile>();
  Process locked(file), alone(file, false);
  locked.set(user("s1"));
  set_session_lock_delay(locked.state(), 60);
  locked.run_tasks();
  alone.reload();
  EXPECT_FALSE(alone.session());
  ASSERT_TRUE(alone.save());
  auto r = file_record(file);
  EXPECT_FALSE(r->auth);
  EXPECT_EQ(r->session_lock_after_seconds, 60u);
}

// A persist writes the state as it is when the task runs, not as it was when scheduled. The first
// task therefore writes s2, which covers both requests, and the second finds nothing left to do.
TEST(SessionStore, PersistsAreCoalescedAndFlushWritesOnlyWhatIsDue) {
  auto file = std::make_shared<SharedFile>();
  Process a(file);
  auto hold = std::make_shared<std::optional<SessionLockGuard>>();
  a.set(user("s1"));
  auto first = schedule_session_persist(a.state(), hold);
  a.set(user("s2"));
  auto second = schedule_session_persist(a.state(), hold);
  a.run_tasks();
  EXPECT_EQ(file->writes, 1);
  EXPECT_EQ(file_record(file)->auth, user("s2"));
  // Both handles complete once their tasks have ended, even though only one of the tasks wrote.
  run_void(first.wait());
  run_void(second.wait());
  ASSERT_TRUE(run(flush_session_store(a.state())));
  EXPECT_EQ(file->writes, 1);
  // A persist that had not run when the command ended is written by the flush.
  set_session_lock_delay(a.state(), 9);
  ASSERT_TRUE(run(flush_session_store(a.state())));
  EXPECT_EQ(file->writes, 2);
  // The lock delay's task runs only now, after the flush has already covered its request, so the
  // count stays at 2.
  a.run_tasks();
  EXPECT_EQ(file->writes, 2);
}

// A login holds its session back: another process's session in the file
// stays out of the slot, and the login's changes (a refresh's tokens, a
// cookie, the lock delay) reach the file only with the release, in one
// write.
TEST(SessionStore, HeldWritesReachTheFileOnlyWithTheRelease) {
  auto file = std::make_shared<SharedFile>();
  Process login(file), other(file);
  other.set(user("temporary"));
  ASSERT_TRUE(other.save());
  hold_session_writes(login.state());
  login.set(user("s1"));
  // While writes are held, a save reports success without touching the file, so callers cannot
  // take the result as proof of a write.
  ASSERT_TRUE(login.save());
  schedule_session_persist(login.state(), std::make_shared<std::optional<SessionLockGuard>>());
  set_session_lock_delay(login.state(), 9);
  login.run_tasks();
  ASSERT_TRUE(run(flush_session_store(login.state())));
  other.set(user("other"));
  ASSERT_TRUE(other.save());
  login.reload();
  run_void(refresh_session_store(login.state()));
  EXPECT_EQ(login.session(), user("s1"));
  // Both writes belong to the other process, for "temporary" and "other". The login's save,
  // persist, lock delay and flush added none.
  EXPECT_EQ(file->writes, 2);
  EXPECT_EQ(file_record(file)->auth, user("other"));

  ASSERT_TRUE(run(release_session_writes(login.state())));
  EXPECT_FALSE(session_writes_held(login.state()));
  EXPECT_EQ(file->writes, 3);
  EXPECT_EQ(file_record(file)->auth, user("s1"));
  EXPECT_EQ(file_record(file)->session_lock_after_seconds, 9u);
  // Equal counters mean that no persist request is outstanding, so a later flush has nothing due.
  EXPECT_EQ(login.state().parts->persist_requests.load(), login.state().parts->persisted_requests.load());
  // Written, the session is the directory's: there is nothing to abandon.
  EXPECT_FALSE(run(abandon_held_session(login.state())));
  EXPECT_FALSE(session_writes_held(login.state()));
  login.set(user("s2"));
  ASSERT_TRUE(login.save());
  EXPECT_EQ(file_record(file)->auth, user("s2"));
}

// The ways the session file's writer fails, each as it says it.
struct FailedWrite {
  const char* name;
  base::Error error;
};

// Each context wraps the error before it, so message() gives the last one added and
// cause_messages() the rest, down to the system error. The temporary name case has two contexts,
// to check that a longer chain comes through whole.
std::vector<FailedWrite> failed_writes() {
  const char* temp = "Error writing temp session file";
  return {
      {"no space", base::os_error(ENOSPC).context(temp)},
      {"over quota", base::os_error(EDQUOT).context(temp)},
      {"i/o error", base::os_error(EIO).context(temp)},
      {"no free temporary name", base::os_error(EEXIST)
                                     .context("No free temporary name after 100 tries (the last: session.tmp.7.99)")
                                     .context(temp)},
  };
}

// The login's one write failing leaves its session held: the release gives
// the write's error, and nothing of the session reaches the file once the
// storage writes again (a change, a flush, a scheduled persist, the write at
// exit), before the login abandons what it held or after.
TEST(SessionStore, AFailedReleaseKeepsTheSessionHeldAndUnwritten) {
  for (const FailedWrite& failure : failed_writes()) {
    SCOPED_TRACE(failure.name);
    auto file = std::make_shared<SharedFile>();
    Process login(file);
    hold_session_writes(login.state());
    login.set(user("s1"));
    set_session_lock_delay(login.state(), 9);
    login.storage->write_error = failure.error;
    auto released = run(release_session_writes(login.state()));
    ASSERT_FALSE(released);
    // The release puts its own message on top, which moves the writer's message down to be the
    // first cause, followed by the writer's own causes in order.
    std::vector<std::string> causes{failure.error.message()};
    for (std::string& cause : failure.error.cause_messages()) causes.push_back(std::move(cause));
    EXPECT_EQ(released.error().message(), "Error saving session to storage");
    EXPECT_EQ(released.error().cause_messages(), causes);
    EXPECT_TRUE(session_writes_held(login.state()));

    // The storage works again from here on, so it is the hold alone that keeps the count at 0
    // below.
    login.storage->write_error.reset();
    login.set(user("s2"));
    schedule_session_persist(login.state(), std::make_shared<std::optional<SessionLockGuard>>());
    login.run_tasks();
    ASSERT_TRUE(login.save());
    ASSERT_TRUE(run(flush_session_store(login.state())));
    EXPECT_EQ(file->writes, 0);

    // True because the failed release left a session that was held and never written. After a
    // successful release the same call gives false.
    EXPECT_TRUE(run(abandon_held_session(login.state())));
    // Its remote logout empties the slot; the write at exit flushes.
    login.set(std::nullopt);
    login.run_tasks();
    ASSERT_TRUE(run(flush_session_store(login.state())));
    EXPECT_EQ(file->writes, 0);
    EXPECT_FALSE(file->bytes);
  }
}

// An abandoned login writes nothing, then or later: neither the session it
// held nor a change made after (its remote logout emptying the slot), nor
// the write at exit.
TEST(SessionStore, AnAbandonedSessionIsNeverWritten) {
  auto file = std::make_shared<SharedFile>();
  Process login(file), other(file);
  other.set(user("waiting"));
  ASSERT_TRUE(other.save());
  hold_session_writes(login.state());
  login.set(user("s1"));
  set_session_lock_delay(login.state(), 9);
  EXPECT_TRUE(run(abandon_held_session(login.state())));
  // Abandoning settles the outstanding requests, the lock delay's included, although nothing was
  // written for them.
  EXPECT_EQ(login.state().parts->persist_requests.load(), login.state().parts->persisted_requests.load());
  login.set(std::nullopt);
  schedule_session_persist(login.state(), std::make_shared<std::optional<SessionLockGuard>>());
  login.run_tasks();
  ASSERT_TRUE(run(flush_session_store(login.state())));
  // The hold outlives the abandoning. It is what keeps the emptied slot and the later persist from
  // overwriting "waiting".
  EXPECT_TRUE(session_writes_held(login.state()));
  EXPECT_EQ(file->writes, 1);
  EXPECT_EQ(file_record(file)->auth, user("waiting"));
}

TEST(SessionStore, CompletionHandleWaitsForItsTask) {
  asio::io_context io;
  CompletionHandle handle;
  // The signal is the task's end of the handle. Dropping the last reference to it is what fires
  // the handle; no explicit call is needed.
  std::shared_ptr<CompletionHandle::Signal> task_end = handle.signal();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await handle.wait();
        done = true;
      },
      asio::detached);
  // Runs what is ready without blocking, which takes the coroutine as far as its wait.
  io.poll();
  EXPECT_FALSE(done);  // the task still holds its end
  task_end.reset();
  // Running out of work can leave the context stopped, and run would then return at once without
  // resuming the coroutine.
  io.restart();
  io.run();
  EXPECT_TRUE(done);
}

TEST(SessionStore, RefusedSpawnFiresTheHandleAndTheNextWriteCarriesTheChange) {
  auto file = std::make_shared<SharedFile>();
  Process a(file);
  a.spawner->refuse = true;
  a.set(user("s1"));
  auto handle = schedule_session_persist(a.state(), std::make_shared<std::optional<SessionLockGuard>>());
  // If a refused spawn did not fire the handle, this wait would never end.
  run_void(handle.wait());
  EXPECT_EQ(file->writes, 0);
  // The spawner still refuses here: the flush does its writing itself and needs no task.
  ASSERT_TRUE(run(flush_session_store(a.state())));
  EXPECT_EQ(file_record(file)->auth, user("s1"));
}

TEST(SessionStore, FailedWriteKeepsTheChangeUnwritten) {
  auto file = std::make_shared<SharedFile>();
  Process a(file), b(file);
  b.set(user("theirs"));
  ASSERT_TRUE(b.save());
  a.storage->fail_writes = true;
  a.set(user("mine"));
  auto failed = a.save();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Error saving session to storage");
  // The file is readable and holds "theirs", but the failed save left "mine" pending, so the
  // reload must not replace it.
  a.reload();
  EXPECT_EQ(a.session(), user("mine"));
  a.storage->fail_writes = false;
  ASSERT_TRUE(run(flush_session_store(a.state())));
  EXPECT_EQ(file_record(file)->auth, user("mine"));
}

TEST(SessionStore, UnreadableFileIsReplacedAndLockFailuresDoNotStopWrites) {
  auto file = std::make_shared<SharedFile>();
  // The first process seals its record with key 9, which A's key 7 cannot open. A's reload
  // therefore gets nothing and keeps s1, and its save replaces the record instead of failing on
  // it.
  Process other_key(file, true, 9), a(file);
  other_key.set(user("x"));
  ASSERT_TRUE(other_key.save());
  a.set(user("s1"));
  a.reload();
  a.lock->fail = true;
  ASSERT_TRUE(a.save());
  EXPECT_EQ(file_record(file)->auth, user("s1"));
}

TEST(SessionStore, CookieSnapshotsPersistOnlyWhenChanged) {
  auto file = std::make_shared<SharedFile>();
  Process a(file);
  CookieSink sink(a.store);
  EXPECT_TRUE(sink.load_cookies().empty());
  tavik::StoredCookie c;
  c.name = "n";
  c.value = "v";
  c.origin_url = tavik::parse_url("https://h/").value();
  std::int64_t now = tavik::unix_now_seconds();
  c.expiration = tavik::CookieExpiration::at(now + 1000);
  store_cookie_snapshot(sink, {c});
  EXPECT_EQ(a.spawner->tasks.size(), 1u);
  c.expiration = tavik::CookieExpiration::at(now + 1500);  // within twice the remaining time
  // The cookie had 1000 seconds left, so an expiry up to 2000 seconds away counts as unchanged. At
  // 1500 no second task is queued.
  store_cookie_snapshot(sink, {c});
  EXPECT_EQ(a.spawner->tasks.size(), 1u);
  a.run_tasks();
  ASSERT_EQ(file_record(file)->cookies.size(), 1u);
  // The longer expiry was still kept in memory, so the task queued by the first snapshot writes
  // 1500 and not 1000.
  EXPECT_EQ(file_record(file)->cookies[0].expiration, tavik::CookieExpiration::at(now + 1500));
}

// Uses the real runtime adapter in place of the manual spawner, so any task the store spawns runs
// on the same io_context as the test's coroutine.
TEST(TavikStoreAdapter, SetRemoveAndSessions) {
  auto file = std::make_shared<SharedFile>();
  asio::io_context io;
  auto lock = std::make_shared<MemoryLock>();
  auto storage = std::make_shared<MemoryStorage>(file, lock);
  auto store = new_session_store(tavik::Env::prod(), storage, std::make_shared<FixedKey>(7),
                                 std::make_shared<RuntimeAdapter>(io.get_executor()));
  auto adapter = std::make_shared<TavikStore>(store);
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await adapter->read(tavik::SessionKey{})).is_none());
        EXPECT_TRUE((co_await adapter->sessions()).empty());
        auto guard = co_await adapter->lock(tavik::SessionKey{});
        // With nothing stored, remove gives no session back and does not write.
        EXPECT_FALSE(co_await adapter->remove(*guard));
        EXPECT_EQ(file->writes, 0);
        EXPECT_TRUE(co_await adapter->write(*guard, user("s1")));
        // The session is in the file by the time write returns, without waiting for a queued
        // persist.
        EXPECT_EQ(file->writes, 1);
        auto removed = co_await adapter->remove(*guard);
        EXPECT_EQ(removed, user("s1"));
        EXPECT_EQ(file->writes, 2);
        EXPECT_TRUE(co_await adapter->write(*guard, user("s2")));
        // Writing none empties the slot as remove does, and it costs a write of its own.
        EXPECT_TRUE(co_await adapter->write(*guard, tavik::Auth::none()));
        EXPECT_TRUE(guard->auth().is_none());
        guard.reset();
        EXPECT_TRUE((co_await adapter->read(tavik::SessionKey{})).is_none());
      },
      asio::detached);
  io.run();
  // Logging out through the adapter leaves a file whose record has a null auth; the file itself is
  // not deleted.
  EXPECT_FALSE(file_record(file)->auth);
  // The four writes are s1, its removal, s2 and none.
  EXPECT_EQ(file->writes, 4);
}

}  // namespace
}  // namespace kivo::auth
