#include "kivo-db/db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/join.h"
#include "base/proc_fd.h"
#include "base/testing/file_opens.h"
#include "base/unique_fd.h"
#include "kivo-db/held_dir.h"
#include "kivo-db/library_memory.h"
#include "test_support.h"

namespace kivo::db {
namespace {

using testing::DbTest;
using testing::test_key;
namespace asio = boost::asio;

struct LiteralCase {
  const char* name;
  std::uint8_t first;
  std::uint8_t step;
  const char* want_prefix;
};

void PrintTo(const LiteralCase& c, std::ostream* os) { *os << c.name; }

constexpr LiteralCase kLiteralCases[] = {
    {"Zeros", 0x00, 0x00, "x'0000000000"},
    {"SmallBytesKeepLeadingZero", 0x01, 0x01, "x'0102030405"},
    {"HighBytesLowerCase", 0xfa, 0x01, "x'fafbfcfdfe"},
};

class KeyLiteral : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(KeyLiteral, TwoLowerCaseDigitsPerByte) {
  const LiteralCase& c = GetParam();
  base::SecretBytes key(32);
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(c.first + i * c.step);
  base::SecretString literal = sqlcipher_key_literal(key.span());
  EXPECT_EQ(literal.size(), 67u);
  EXPECT_EQ(literal.view(), "x'" + base::hex_encode(key.span()) + "'");
  EXPECT_TRUE(literal.view().starts_with(c.want_prefix));
  base::SecretString statement = pragma_key_statement(literal.view());
  EXPECT_EQ(statement.size(), 83u);
  EXPECT_EQ(statement.view(), "PRAGMA key = \"" + std::string(literal.view()) + "\";");
}

INSTANTIATE_TEST_SUITE_P(All, KeyLiteral, ::testing::ValuesIn(kLiteralCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(KeyStatement, DoublesQuotes) { EXPECT_EQ(pragma_key_statement("a\"b").view(), "PRAGMA key = \"a\"\"b\";"); }

TEST(MaskedKey, RoundTripsForEveryMask) {
  base::SecretBytes key = test_key();
  for (int mask = 0; mask < 256; ++mask) {
    base::MaskedKey masked(key.span(), static_cast<std::uint8_t>(mask));
    EXPECT_EQ(masked.unmask(), key);
    if (mask != 0) {
      EXPECT_NE(masked.masked_bytes()[0], key[0]);
    }
  }
}

TEST_F(DbTest, FreshDatabaseIsOwnerOnlyAndKeyed) {
  DbPool pool = open();
  struct stat st;
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The file is not readable as a plain SQLite database.
  std::ifstream in(db_path(), std::ios::binary);
  std::array<char, 16> head{};
  in.read(head.data(), head.size());
  EXPECT_NE(std::string(head.data(), 15), "SQLite format 3");
}

// The file is made owner-only by the program only when it is missing; an
// existing one is opened by the library alone, once per connection.
TEST_F(DbTest, ExistingDatabaseIsOpenedOnce) {
  { DbPool pool = open(); }
  base::testing::FileOpens opens(db_path());
  ASSERT_TRUE(opens.watching());
  {
    DbPool pool = open();
    EXPECT_EQ(pool.live_connections(), 1u);
  }
  EXPECT_EQ(opens.take(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Openings at once of a directory without its database, under one lock:
// the database is made and keyed by one of them, each asks for the key once
// (the first ask makes it, as a key provider makes a missing key), and every
// pool reads it. Openings that each made the empty file their own would key
// its first page with salts of their own, and the later ones would fail to
// read it.
TEST_F(DbTest, OpeningsAtOnceMakeTheDatabaseOnceUnderTheLock) {
  base::AsyncMutex creation;
  std::optional<base::SecretBytes> made_key;
  int keys_made = 0;
  int keys_asked = 0;
  auto opening = [&]() -> asio::awaitable<Result<DbPool>> {
    DatabaseKeying keying{
        .key = [&]() -> asio::awaitable<Result<base::SecretBytes>> {
          ++keys_asked;
          if (!made_key) {
            made_key.emplace(test_key(static_cast<std::uint8_t>(++keys_made)));
          }
          co_return base::SecretBytes(made_key->span());
        },
        .lock = [&]() -> asio::awaitable<Result<std::shared_ptr<void>>> {
          auto guard = co_await creation.lock();
          co_return std::make_shared<base::AsyncMutex::Guard>(std::move(guard));
        },
    };
    auto open = open_database(dir_, std::move(keying), 2);
    co_return co_await std::move(open);
  };
  std::vector<Result<DbPool>> pools(4, base::fail("not run"));
  auto open_into = [&](std::size_t i) -> asio::awaitable<void> {
    auto open = opening();
    pools[i] = co_await std::move(open);
  };
  run([&]() -> asio::awaitable<void> {
    std::vector<asio::awaitable<void>> tasks;
    for (std::size_t i = 0; i < pools.size(); ++i) tasks.push_back(open_into(i));
    co_await base::join_all(co_await asio::this_coro::executor, std::move(tasks));
  }());
  EXPECT_EQ(keys_made, 1);
  EXPECT_EQ(keys_asked, 4);
  for (auto& pool : pools) {
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    auto counted =
        with_connection(*pool, [](Connection& c) { return c.execute_batch("SELECT count(*) FROM migrations"); });
    EXPECT_TRUE(counted.has_value());
  }
}

// What an opening asked of its keying: the key reads, the keys asked for
// (which may make one) and whether the lock was held when they were.
struct KeyingLog {
  int reads = 0;
  int asks = 0;
  int asks_unlocked = 0;
  int locks = 0;
  bool locked = false;
};

// A keying over `log`: `read` answers the reads in turn (the last one for
// every read after it), `make` is the key the asks give.
DatabaseKeying logged_keying(KeyingLog& log, std::vector<std::function<std::optional<base::SecretBytes>()>> read,
                             std::uint8_t make, bool may_create = true) {
  auto reads = std::make_shared<decltype(read)>(std::move(read));
  return DatabaseKeying{
      .read_key = [&log, reads]() -> asio::awaitable<Result<std::optional<base::SecretBytes>>> {
        const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(log.reads), reads->size() - 1);
        ++log.reads;
        co_return (*reads)[at]();
      },
      .key = [&log, make]() -> asio::awaitable<Result<base::SecretBytes>> {
        ++log.asks;
        if (!log.locked) ++log.asks_unlocked;
        co_return test_key(make);
      },
      .lock = [&log]() -> asio::awaitable<Result<std::shared_ptr<void>>> {
        ++log.locks;
        log.locked = true;
        co_return std::shared_ptr<void>(static_cast<void*>(&log),
                                        [](void* l) { static_cast<KeyingLog*>(l)->locked = false; });
      },
      .may_create = may_create,
  };
}

// A database found with content whose key then goes (a logout of another
// process removed the key, and the file before it) starts its opening over:
// it finds the file gone and makes it anew, with a key asked for under the
// lock only. An opening that made a key at its first read would make it in
// a directory being removed.
TEST_F(DbTest, ADatabaseWhoseKeyWentStartsItsOpeningOver) {
  { DbPool pool = open(1); }
  KeyingLog log;
  auto logout = [this]() -> std::optional<base::SecretBytes> {
    std::filesystem::remove(db_path());
    return std::nullopt;
  };
  auto pool = run(open_database(dir_, logged_keying(log, {logout}, 2), 2));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  EXPECT_EQ(log.reads, 1);
  EXPECT_EQ(log.asks, 1);
  EXPECT_EQ(log.asks_unlocked, 0);
  EXPECT_EQ(log.locks, 1);
  auto counted =
      with_connection(*pool, [](Connection& c) { return c.execute_batch("SELECT count(*) FROM migrations"); });
  EXPECT_TRUE(counted.has_value());
  // The database made anew is the new key's.
  { DbPool reopened = open(2); }
}

// The file still there under the lock with its key missing: the key is lost
// for good, and asked for there as a lost key is (the provider's own way:
// a new key that fails to open it, or a forced logout).
TEST_F(DbTest, AKeyStillMissingUnderTheLockIsAskedForThere) {
  { DbPool pool = open(1); }
  KeyingLog log;
  auto missing = []() -> std::optional<base::SecretBytes> { return std::nullopt; };
  auto pool = run(open_database(dir_, logged_keying(log, {missing}, 1), 2));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  EXPECT_EQ(log.reads, 2);
  EXPECT_EQ(log.asks, 1);
  EXPECT_EQ(log.asks_unlocked, 0);
}

// An opening that may make nothing: whatever is missing (the directory, the
// file, its content, its key) fails as a missing database, and nothing is
// made, locked or asked for.
enum class Absent { Directory, File, Content, Key };
struct MissingCase {
  const char* name;
  Absent absent;
};
void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
constexpr MissingCase kMissingCases[] = {
    {"NoDirectory", Absent::Directory},
    {"NoFile", Absent::File},
    {"EmptyFile", Absent::Content},
    {"KeyGone", Absent::Key},
};
class DbMayNotCreate : public DbTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(DbMayNotCreate, FailsAsMissingAndMakesNothing) {
  const MissingCase& c = GetParam();
  const std::string session = c.absent == Absent::Directory ? dir_ + "/.session" : dir_;
  if (c.absent == Absent::Content) empty_db_file();
  if (c.absent == Absent::Key) {
    DbPool pool = open(1);
  }
  const auto before = std::distance(std::filesystem::directory_iterator(dir_), {});
  KeyingLog log;
  auto read = [&]() -> std::optional<base::SecretBytes> {
    if (c.absent == Absent::Key) return std::nullopt;
    return test_key(1);
  };
  auto pool = run(open_database(session, logged_keying(log, {read}, 1, false), 2));
  ASSERT_FALSE(pool.has_value());
  EXPECT_TRUE(is_database_missing(pool.error())) << pool.error().message();
  EXPECT_EQ(log.asks, 0);
  EXPECT_EQ(log.locks, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), before);
  if (c.absent == Absent::Content) {
    EXPECT_EQ(std::filesystem::file_size(db_path()), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(All, DbMayNotCreate, ::testing::ValuesIn(kMissingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With its key there, an opening that may make nothing opens the database as
// it is; a failure of another kind is no missing database.
TEST_F(DbTest, AnOpeningThatMayNotCreateOpensADatabaseThatIsThere) {
  { DbPool pool = open(1); }
  KeyingLog log;
  auto key = []() -> std::optional<base::SecretBytes> { return test_key(1); };
  auto pool = run(open_database(dir_, logged_keying(log, {key}, 1, false), 2));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  EXPECT_EQ(log.locks, 0);

  auto wrong = []() -> std::optional<base::SecretBytes> { return test_key(2); };
  auto refused = run(open_database(dir_, logged_keying(log, {wrong}, 2, false), 2));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(is_database_missing(refused.error()));
}

// Checkouts at once on a pool of one take turns: the file is opened once.
TEST_F(DbTest, APoolOfOneOpensTheFileOnceUnderConcurrentWork) {
  { DbPool pool = open(); }
  base::testing::FileOpens opens(db_path());
  ASSERT_TRUE(opens.watching());
  {
    auto pool = run(open_database(dir_, test_key(), 1));
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    auto query = [](DbPool p) -> asio::awaitable<void> {
      auto conn = co_await get_db_connection(p);
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return;
      auto counted = co_await run_on_connection(
          *conn, [](Connection& c) { return c.execute_batch("SELECT count(*) FROM sqlite_master"); });
      EXPECT_TRUE(counted.has_value());
    };
    run([&]() -> asio::awaitable<void> {
      std::vector<asio::awaitable<void>> tasks;
      for (int i = 0; i < 8; ++i) tasks.push_back(query(*pool));
      co_await base::join_all(co_await asio::this_coro::executor, std::move(tasks));
    }());
    EXPECT_EQ(pool->live_connections(), 1u);
  }
  EXPECT_EQ(opens.take(), 1u);
}

// An allocator under the wiping one that counts the blocks it is given back
// with any byte left set.
struct CheckingAllocator {
  static inline std::atomic<std::size_t> frees{0};
  static inline std::atomic<std::size_t> unwiped{0};
  static inline std::atomic<std::size_t> reallocs{0};
  static inline std::atomic<bool> checking{false};

  static void* xmalloc(int n) {
    auto* block = static_cast<std::uint64_t*>(std::malloc(static_cast<std::size_t>(n) + 8));
    if (block == nullptr) return nullptr;
    block[0] = static_cast<std::uint64_t>(n);
    return block + 1;
  }
  static void xfree(void* p) {
    auto* block = static_cast<std::uint64_t*>(p) - 1;
    const auto* bytes = static_cast<const unsigned char*>(p);
    if (checking) {
      ++frees;
      if (std::any_of(bytes, bytes + block[0], [](unsigned char b) { return b != 0; })) ++unwiped;
    }
    std::free(block);
  }
  static void* xrealloc(void* p, int n) {
    if (checking) ++reallocs;
    void* fresh = xmalloc(n);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, p, std::min<std::size_t>(static_cast<std::size_t>(n), xsize_of(p)));
    xfree(p);
    return fresh;
  }
  static std::size_t xsize_of(void* p) { return static_cast<std::size_t>(static_cast<std::uint64_t*>(p)[-1]); }
  static int xsize(void* p) { return static_cast<int>(xsize_of(p)); }
  static int xroundup(int n) { return (n + 7) & ~7; }
  static int xinit(void*) { return SQLITE_OK; }
  static void xshutdown(void*) {}
};

// Pages, rows and statements that the library frees reach its allocator
// wiped, and none is grown in place (which would leave the old bytes).
TEST_F(DbTest, MemoryTheLibraryFreesIsWipedFirst) {
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  sqlite3_mem_methods methods{&CheckingAllocator::xmalloc,  &CheckingAllocator::xfree,
                              &CheckingAllocator::xrealloc, &CheckingAllocator::xsize,
                              &CheckingAllocator::xroundup, &CheckingAllocator::xinit,
                              &CheckingAllocator::xshutdown, nullptr};
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &methods), SQLITE_OK);
  CheckingAllocator::checking = true;
  {
    DbPool pool = open();
    auto used = with_connection(pool, [](Connection& c) -> Result<void> {
      if (auto made = c.execute_batch("CREATE TABLE secrets (value BLOB)"); !made) return made;
      for (int i = 0; i < 20; ++i) {
        auto insert = c.prepare("INSERT INTO secrets (value) VALUES (?)");
        if (!insert) return std::unexpected(std::move(insert.error()));
        const std::vector<std::uint8_t> secret(3000 + i * 100, 0xa5);
        if (auto bound = insert->bind_blob(1, secret); !bound) return bound;
        if (auto ran = insert->run(); !ran) return ran;
      }
      auto select = c.prepare("SELECT value FROM secrets ORDER BY length(value) DESC");
      if (!select) return std::unexpected(std::move(select.error()));
      for (;;) {
        auto row = select->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
        auto value = select->get_blob("value");
        if (!value) return std::unexpected(std::move(value.error()));
      }
    });
    ASSERT_TRUE(used.has_value()) << used.error().message();
  }
  // Every block the library still held is freed here.
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  CheckingAllocator::checking = false;
  EXPECT_GT(CheckingAllocator::frees.load(), 100u);
  EXPECT_EQ(CheckingAllocator::unwiped.load(), 0u);
  EXPECT_EQ(CheckingAllocator::reallocs.load(), 0u);
  // The later tests go on over the same allocator, wiped as well.
  EXPECT_TRUE(wipe_freed_memory().has_value());
}

TEST_F(DbTest, WrongKeyFailsTheCheckoutWithTheResetHint) {
  { DbPool pool = open(1); }
  auto pool = run(open_database(dir_, test_key(2)));
  ASSERT_FALSE(pool.has_value());
  const base::Error& e = pool.error();
  EXPECT_EQ(e.message(), "Failed to get database connection");
  ASSERT_NE(e.cause(), nullptr);
  const std::string open_error =
      "Failed to open encrypted database: file is not a database. The encryption key may not match or the database "
      "may be corrupted. Try running 'kivo-cli logout --force' to reset local state.";
  EXPECT_EQ(e.cause()->message(), "Error occurred while creating a new object: " + open_error);
  ASSERT_NE(e.cause()->cause(), nullptr);
  EXPECT_EQ(e.cause()->cause()->message(), open_error);
  const SqliteError* code = e.find<SqliteError>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, SQLITE_CORRUPT);
}

TEST_F(DbTest, PlainSqliteFileFailsTheKeyCheck) {
  // The library's memory is set up before its first use, as the program does.
  ASSERT_TRUE(wipe_freed_memory().has_value());
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &plain), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(plain, "CREATE TABLE t (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(plain);
  auto pool = run(open_database(dir_, test_key()));
  ASSERT_FALSE(pool.has_value());
  EXPECT_TRUE(pool.error().cause()->message().starts_with(
      "Error occurred while creating a new object: Failed to open encrypted database: file is not a database."));
}

TEST_F(DbTest, InvalidUtf8PathIsRefusedAfterTheDirectoryIsMade) {
  std::string dir = dir_ + "/bad\xff";
  auto pool = run(open_database(dir, test_key()));
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message(), "Invalid database path");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST_F(DbTest, UncreatableDirectoryIsReported) {
  std::ofstream(dir_ + "/file") << "x";
  auto pool = run(open_database(dir_ + "/file/sub", test_key()));
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message(), "Failed to create base directory");
  ASSERT_NE(pool.error().cause(), nullptr);
}

// Where the session directory is missing, the database step makes it, but
// never by a path whose upper part was swapped for a link: a base directory
// that now leads into another user's directory gets no session directory,
// no database, and nothing else there. Missing directories it does make are
// owner-only whatever the umask.
TEST_F(DbTest, TheSessionDirectoryIsMadeOnlyWhereItWasChecked) {
  namespace fs = std::filesystem;
  const std::string other = dir_ + "/other", base = dir_ + "/base";
  fs::create_directory(other);
  fs::create_directory_symlink(other, base);
  auto through_link = run(open_database(base + "/.session", test_key()));
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().message(), "Failed to create base directory");
  EXPECT_TRUE(fs::is_empty(other));

  const mode_t old_umask = ::umask(0);
  auto made = run(open_database(dir_ + "/fresh/.session", test_key()));
  ::umask(old_umask);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  for (const char* level : {"/fresh", "/fresh/.session"}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(fs::status(dir_ + level).permissions(), fs::perms::owner_all);
  }
}

// What stands at the session directory's name once the database is open,
// and whether /proc names the program's descriptors.
struct SwapCase {
  const char* name;
  // A link to another directory, else another directory at the name.
  bool link;
  bool without_proc;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

constexpr SwapCase kSwapCases[] = {
    {"LinkToAnotherDirectory", true, false},
    {"AnotherDirectory", false, false},
    {"LinkToAnotherDirectoryWithoutProc", true, true},
    {"AnotherDirectoryWithoutProc", false, true},
};

class DbSwap : public DbTest, public ::testing::WithParamInterface<SwapCase> {};

// Set in the process that runs a test again in a process of its own.
constexpr const char* kRerunEnv = "KIVO_DB_TEST_RERUN";

// Runs the current test again in a process of its own, its command line
// given to `wrapper` (a shell command that runs its last arguments, or
// nothing), with kRerunEnv set; gives its exit status and output.
std::pair<int, std::string> rerun_alone(const std::string& wrapper) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return {-1, "cannot read /proc/self/exe"};
  const std::string cmd = std::string(kRerunEnv) + "=1 " + wrapper + " '" +
                          std::string(self.data(), static_cast<std::size_t>(n)) + "' '--gtest_filter=" + filter +
                          "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "cannot start " + cmd};
  char buf[512];
  while (size_t got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  return {::pclose(p), out};
}

// The same in a process whose /proc names none of its descriptors (an empty
// directory mounted over its /proc/PID/fd only: the sanitizer reads the
// rest), in a mount namespace of its own.
std::pair<int, std::string> rerun_without_proc(const std::string& empty_dir) {
  return rerun_alone("unshare -m --propagation private sh -c 'mount --bind \"$0\" /proc/$$/fd && exec \"$@\"' '" +
                     empty_dir + "'");
}

// The names made and removed in one directory, through inotify.
class DirChanges {
 public:
  explicit DirChanges(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_) watch_ = ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE | IN_DELETE);
  }

  bool watching() const { return fd_ && watch_ >= 0; }

  // "made NAME" and "removed NAME" in their order, since the last call.
  std::vector<std::string> take() {
    std::vector<std::string> seen;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        seen.push_back(((event->mask & IN_CREATE) != 0 ? "made " : "removed ") + name);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return seen;
  }

 private:
  base::UniqueFd fd_;
  int watch_ = -1;
};

// The rows of the tests' table t.
Result<std::int64_t> rows_of_t(Connection& db) {
  auto stmt = db.prepare("SELECT count(*) AS n FROM t");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto row = stmt->step(); !row || !*row) return base::fail("no row");
  return stmt->get_int("n");
}

std::set<std::string> entries_of(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The session directory renamed away after the database was opened, and a
// link to another directory, or another directory, put at its name, with a
// link at the database's name to the database and one at the journal's
// name to a file of the user's: a write on the connection open before and
// one on a connection opened after each make and remove their journal in
// the directory held, and nothing follows the name. The database, made at
// the opening, is owner-only.
TEST_P(DbSwap, TheJournalStaysInTheHeldDirectory) {
  namespace fs = std::filesystem;
  const SwapCase& c = GetParam();
  if (c.without_proc && std::getenv(kRerunEnv) == nullptr) {
    if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs root with the right to make a mount namespace";
    }
    fs::create_directory(dir_ + "/empty");
    auto [status, out] = rerun_without_proc(dir_ + "/empty");
    EXPECT_EQ(status, 0) << out;
    return;
  }
  if (c.without_proc) {
    base::UniqueFd probe(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_FALSE(base::proc_names(probe.get())) << "/proc still names the descriptors";
  }
  const std::string base = dir_ + "/base", session = base + "/.session", moved = base + "/moved";
  const std::string own = dir_ + "/own", other = dir_ + "/other";
  // A binary file, its first byte zero: the library takes it for a journal
  // that was never written and writes its own over it.
  const std::string own_bytes("\0the user's own bytes", 21);
  std::ofstream(own, std::ios::binary) << own_bytes;
  fs::create_directory(base);
  auto pool = run(open_database(session, test_key()));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  auto made = with_connection(*pool, [](Connection& db) { return db.execute_batch("CREATE TABLE t (x INTEGER)"); });
  ASSERT_TRUE(made.has_value()) << made.error().message();

  fs::rename(session, moved);
  const std::string planted = c.link ? other : session;
  fs::create_directory(planted);
  if (c.link) fs::create_directory_symlink(other, session);
  // The database's name leads back to the database itself, so that the
  // library would not see it moved; the journal's to the user's file.
  fs::create_symlink(moved + "/kivo-cli.db", planted + "/kivo-cli.db");
  fs::create_symlink(own, planted + "/kivo-cli.db-journal");
  DirChanges changes(moved);
  ASSERT_TRUE(changes.watching());

  auto wrote = run([&]() -> asio::awaitable<Result<void>> {
    // The first is the connection opened before the swap; the second, asked
    // for while the first is out, is opened after it.
    std::vector<PooledConnection> held;
    held.reserve(2);
    for (int i = 0; i < 2; ++i) {
      auto conn = co_await get_db_connection(*pool);
      if (!conn) co_return std::unexpected(std::move(conn.error()));
      held.push_back(std::move(*conn));
      auto ran = co_await run_on_connection(held.back(), [](Connection& db) {
        return db.execute_batch("INSERT INTO t VALUES (1)");
      });
      if (!ran) co_return ran;
    }
    co_return Result<void>{};
  }());
  ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
  EXPECT_EQ(pool->live_connections(), 2u);

  const std::vector<std::string> want = {"made kivo-cli.db-journal", "removed kivo-cli.db-journal",
                                         "made kivo-cli.db-journal", "removed kivo-cli.db-journal"};
  EXPECT_EQ(changes.take(), want);
  EXPECT_EQ(entries_of(moved), (std::set<std::string>{"kivo-cli.db"}));
  EXPECT_EQ(fs::status(moved + "/kivo-cli.db").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries_of(planted), (std::set<std::string>{"kivo-cli.db", "kivo-cli.db-journal"}));
  for (const char* name : {"kivo-cli.db", "kivo-cli.db-journal"}) {
    EXPECT_TRUE(fs::is_symlink(planted + "/" + name)) << name;
  }
  std::ifstream in(own, std::ios::binary);
  const std::string own_now(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(own_now.size(), own_bytes.size());
  EXPECT_TRUE(own_now == own_bytes);

  // Both rows are in the database of the directory held.
  auto count = with_connection(*pool, rows_of_t);
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 2);
}

INSTANTIATE_TEST_SUITE_P(All, DbSwap, ::testing::ValuesIn(kSwapCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A name under the held directories' root that no holder has, or no longer
// has, or that is not one plain name, reaches nothing: the library can
// neither open nor make a database there, and nothing is made anywhere.
TEST_F(DbTest, ANameNoHolderHasReachesNothing) {
  std::string gone;
  {
    auto held = HeldDir::hold(base::UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), dir_);
    gone = held->library_path("gone.db").value_or("");
  }
  ASSERT_TRUE(gone.starts_with("/.kivo-cli-held/")) << gone;
  ASSERT_TRUE(wipe_freed_memory().has_value());
  for (const std::string& path : {gone, std::string("/.kivo-cli-held/x/a.db"), gone + "/a.db"}) {
    SCOPED_TRACE(path);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_CANTOPEN);
    sqlite3_close(db);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_FALSE(std::filesystem::exists("/.kivo-cli-held"));
}

// A library whose calls cannot be replaced is given no path to the
// database at all (a path under /proc naming the held descriptor would be
// resolved back to the directory's path by a newer one): the opening fails
// before anything is written. Run in a process of its own, whose library is
// first used here with a default VFS that lets no call be replaced.
TEST_F(DbTest, WithoutReplacedCallsTheDatabaseIsNeverOpened) {
  if (std::getenv(kRerunEnv) == nullptr) {
    auto [status, out] = rerun_alone("");
    EXPECT_EQ(status, 0) << out;
    return;
  }
  ASSERT_TRUE(wipe_freed_memory().has_value());
  static sqlite3_vfs fixed = *sqlite3_vfs_find("unix");
  fixed.iVersion = 1;
  fixed.zName = "kivo-db-test-fixed";
  ASSERT_EQ(sqlite3_vfs_register(&fixed, 1), SQLITE_OK);
  ASSERT_FALSE(route_held_dir_calls().has_value());

  auto held = HeldDir::hold(base::UniqueFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), dir_);
  EXPECT_EQ(held->library_path(kDatabaseFileName), std::nullopt);
  const std::string session = dir_ + "/.session";
  auto pool = run(open_database(session, test_key()));
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().message(), session + "/kivo-cli.db cannot be opened safely without /proc");
  EXPECT_TRUE(std::filesystem::is_empty(session));
}

// What stands at the journal's name in the database's directory when a
// write begins.
struct PlantedCase {
  const char* name;
  enum class Kind { OwnFile, OtherUsersFile, Link, Fifo, Directory } kind;
  // A file's bytes: one whose first byte is not zero is taken by the library
  // for a journal left to roll back, and opened to be read first.
  std::string_view content;
  // The write's error, "{}" standing for the journal's path; empty when the
  // write succeeds.
  const char* want;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

constexpr PlantedCase kPlantedCases[] = {
    {"OwnEmptyFile", PlantedCase::Kind::OwnFile, "", ""},
    {"OtherUsersEmptyFile", PlantedCase::Kind::OtherUsersFile, "", "{} belongs to another user"},
    {"OtherUsersFileWithText", PlantedCase::Kind::OtherUsersFile, "her text\n", "{} belongs to another user"},
    {"LinkToAFileOfTheUsers", PlantedCase::Kind::Link, "", "Database file is a symlink, refusing to use it: {}"},
    {"Fifo", PlantedCase::Kind::Fifo, "", "{} is not a regular file"},
    {"Directory", PlantedCase::Kind::Directory, "", "{} is not a regular file"},
};

class DbPlantedJournal : public DbTest, public ::testing::WithParamInterface<PlantedCase> {};

std::string contents_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The library opens in the database's directory only regular files of the
// user's: anything else at the journal's name is not opened, written or
// removed, and the write fails naming it and why. Once it is gone, the next
// write succeeds (no refusal lingers), and the failed one left no row.
TEST_P(DbPlantedJournal, OnlyARegularFileOfTheUsersIsOpened) {
  namespace fs = std::filesystem;
  using Kind = PlantedCase::Kind;
  const PlantedCase& c = GetParam();
  // A uid of no one in particular, for the other user's file.
  constexpr uid_t kOtherUid = 47011;
  if (c.kind == Kind::OtherUsersFile && ::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  DbPool pool = open();
  auto insert = [](Connection& db) { return db.execute_batch("INSERT INTO t VALUES (1)"); };
  ASSERT_TRUE(with_connection(pool, [](Connection& db) { return db.execute_batch("CREATE TABLE t (x INTEGER)"); }));

  const std::string journal = db_path() + "-journal", own = dir_ + "-own";
  switch (c.kind) {
    case Kind::OwnFile:
    case Kind::OtherUsersFile:
      std::ofstream(journal, std::ios::binary) << c.content;
      if (c.kind == Kind::OtherUsersFile) {
        ASSERT_EQ(::chown(journal.c_str(), kOtherUid, kOtherUid), 0);
      }
      break;
    case Kind::Link:
      std::ofstream(own) << "the user's own bytes";
      fs::create_symlink(own, journal);
      break;
    case Kind::Fifo:
      ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
      break;
    case Kind::Directory:
      fs::create_directory(journal);
      break;
  }

  auto wrote = with_connection(pool, insert);
  if (*c.want == '\0') {
    ASSERT_TRUE(wrote.has_value()) << wrote.error().message();
    EXPECT_EQ(entries_of(dir_), (std::set<std::string>{"kivo-cli.db"}));
    return;
  }
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().message(), fmt::format(fmt::runtime(c.want), journal));
  const fs::file_status st = fs::symlink_status(journal);
  switch (c.kind) {
    case Kind::OtherUsersFile:
      EXPECT_EQ(contents_of(journal), c.content);
      break;
    case Kind::Link:
      EXPECT_TRUE(fs::is_symlink(st));
      EXPECT_EQ(contents_of(own), "the user's own bytes");
      fs::remove(own);
      break;
    case Kind::Fifo:
      EXPECT_TRUE(fs::is_fifo(st));
      break;
    default:
      EXPECT_TRUE(fs::is_directory(st));
      break;
  }

  fs::remove(journal);
  EXPECT_EQ(with_connection(pool, rows_of_t).value_or(-1), 0);
  auto again = with_connection(pool, insert);
  EXPECT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(with_connection(pool, rows_of_t).value_or(-1), 1);
}

INSTANTIATE_TEST_SUITE_P(All, DbPlantedJournal, ::testing::ValuesIn(kPlantedCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A new connection whose key check meets a journal it may not open gives
// that refusal, not the wrong-key text with its hint to reset local state.
TEST_F(DbTest, AKeyCheckThatMeetsARefusedJournalGivesTheRefusal) {
  { DbPool pool = open(); }
  const std::string journal = db_path() + "-journal";
  std::filesystem::create_directory(journal);
  auto pool = run(open_database(dir_, test_key()));
  ASSERT_FALSE(pool.has_value());
  const base::Error* last = &pool.error();
  while (last->cause() != nullptr) last = last->cause();
  EXPECT_EQ(last->message(), journal + " is not a regular file");
  EXPECT_EQ(pool.error().find<SqliteError>()->code, SQLITE_CANTOPEN);
}

// The innermost message of `error`'s chain, and whether any of the chain
// gives the advice for a wrong key.
std::pair<std::string, bool> innermost_and_key_advice(const base::Error& error) {
  const base::Error* last = &error;
  bool advice = false;
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    last = e;
    advice = advice || e->message().find("encryption key may not match") != std::string::npos;
  }
  return {last->message(), advice};
}

// A file of the user's elsewhere, linked in beside the database at the name
// of one of the library's files, all of which it writes in place.
struct LinkedCase {
  const char* name;
  // The name's end after "kivo-cli.db": empty for the database itself, which
  // is then not there before (the linked file is the one it would become).
  const char* suffix;
  std::string_view content;
  // When the library meets it: opening the database again (its key check
  // and migrations), or a write on a pool already open.
  enum class When { Opening, Writing } when;
};

void PrintTo(const LinkedCase& c, std::ostream* os) { *os << c.name; }

constexpr LinkedCase kLinkedCases[] = {
    {"Database", "", "", LinkedCase::When::Opening},
    {"WriteAheadLogAtOpening", "-wal", "her notes\n", LinkedCase::When::Opening},
    {"WriteAheadLogAtAWrite", "-wal", "her notes\n", LinkedCase::When::Writing},
    // A first byte of zero: a journal the library may write, not one to roll
    // back.
    {"JournalAtOpening", "-journal", std::string_view("\0her notes\n", 11), LinkedCase::When::Opening},
    {"EmptyJournalAtAWrite", "-journal", "", LinkedCase::When::Writing},
};

class DbLinkedFile : public DbTest, public ::testing::WithParamInterface<LinkedCase> {};

// The file is refused, named by the directory's path with the reason, never
// as a wrong key, and keeps its bytes; once the link is gone, the same work
// succeeds (no refusal lingers).
TEST_P(DbLinkedFile, IsRefusedAndKeepsItsBytes) {
  namespace fs = std::filesystem;
  const LinkedCase& c = GetParam();
  const bool database = *c.suffix == '\0';
  std::optional<DbPool> pool;
  if (!database) pool.emplace(open());
  auto create = [](Connection& db) { return db.execute_batch("CREATE TABLE t (x INTEGER)"); };
  if (c.when == LinkedCase::When::Opening) pool.reset();
  const std::string at = db_path() + c.suffix, outside = dir_ + "-notes";
  std::ofstream(outside, std::ios::binary) << c.content;
  ASSERT_EQ(::link(outside.c_str(), at.c_str()), 0);

  const std::string want = at + " has more than one link";
  if (c.when == LinkedCase::When::Opening) {
    auto reopened = run(open_database(dir_, test_key()));
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(innermost_and_key_advice(reopened.error()), std::make_pair(want, false));
  } else {
    auto wrote = with_connection(*pool, create);
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error().message(), want);
  }
  EXPECT_EQ(contents_of(outside), c.content);
  EXPECT_EQ(fs::hard_link_count(outside), 2u);

  fs::remove(at);
  fs::remove(outside);
  if (c.when == LinkedCase::When::Opening) pool.emplace(open());
  auto again = with_connection(*pool, create);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

INSTANTIATE_TEST_SUITE_P(All, DbLinkedFile, ::testing::ValuesIn(kLinkedCases),
                         [](const auto& i) { return std::string(i.param.name); });

// A directory left at the write-ahead log's name beside a database that is
// new (or empty), where the library removes any log it finds: it cannot, and
// the opening names the directory, not a disk error with the advice for a
// wrong key. The directory is left as it was.
TEST_F(DbTest, ADirectoryAtTheLogBesideANewDatabaseIsNamed) {
  const std::string wal = db_path() + "-wal";
  std::filesystem::create_directory(wal);
  std::ofstream(wal + "/kept") << "kept";
  auto pool = run(open_database(dir_, test_key()));
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(innermost_and_key_advice(pool.error()), std::make_pair(wal + " is not a regular file", false));
  EXPECT_EQ(entries_of(wal), (std::set<std::string>{"kept"}));
}

// Databases in two directories held at once, written from the pools'
// threads, each keep their own rows under their own key.
TEST_F(DbTest, TwoDirectoriesHeldAtOnceKeepTheirOwnFiles) {
  auto first = run(open_database(dir_ + "/a", test_key(1)));
  auto second = run(open_database(dir_ + "/b", test_key(2)));
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto insert = [](int rows) {
    return [rows](Connection& db) -> Result<void> {
      if (auto made = db.execute_batch("CREATE TABLE t (x INTEGER)"); !made) return made;
      for (int i = 0; i < rows; ++i) {
        if (auto ran = db.execute_batch("INSERT INTO t VALUES (1)"); !ran) return ran;
      }
      return {};
    };
  };
  EXPECT_TRUE(with_connection(*first, insert(1)).has_value());
  EXPECT_TRUE(with_connection(*second, insert(2)).has_value());
  EXPECT_EQ(with_connection(*first, rows_of_t).value_or(-1), 1);
  EXPECT_EQ(with_connection(*second, rows_of_t).value_or(-1), 2);
  for (const char* dir : {"/a", "/b"}) {
    EXPECT_EQ(entries_of(dir_ + dir), (std::set<std::string>{"kivo-cli.db"})) << dir;
  }
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(DbTest, FullPoolWaitsForARelease) {
  // The pool's connections open the database; only its opening makes it.
  { DbPool made = open(); }
  DbPool pool(DbConnectionManager(db_path(), test_key()), 1);
  std::atomic<bool> second_got{false};
  run([&]() -> asio::awaitable<void> {
    std::optional<PooledConnection> first;
    {
      auto conn = co_await get_db_connection(pool);
      EXPECT_TRUE(conn.has_value());
      first.emplace(std::move(*conn));
    }
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          auto second = co_await get_db_connection(pool);
          EXPECT_TRUE(second.has_value());
          second_got = true;
        },
        asio::detached);
    co_await sleep_ms(50);
    EXPECT_FALSE(second_got);
    first.reset();
    for (int i = 0; i < 200 && !second_got; ++i) co_await sleep_ms(5);
    EXPECT_TRUE(second_got);
  }());
  EXPECT_EQ(pool.live_connections(), 1u);
}

int interrupt_always(void*) { return 1; }

TEST_F(DbTest, IdleConnectionThatFailsItsCheckIsReplaced) {
  DbPool pool = open();
  run([&]() -> boost::asio::awaitable<void> {
    {
      auto conn = co_await get_db_connection(pool);
      EXPECT_TRUE(conn.has_value());
      // Every later statement on this connection is interrupted.
      sqlite3_progress_handler(conn->get().raw(), 1, interrupt_always, nullptr);
    }
    EXPECT_EQ(pool.idle_connections(), 1u);
    auto fresh = co_await get_db_connection(pool);
    EXPECT_TRUE(fresh.has_value());
    auto one = co_await run_on_connection(*fresh, [](Connection& c) -> Result<bool> {
      auto s = c.prepare("SELECT 1");
      if (!s) return std::unexpected(s.error());
      return s->step();
    });
    EXPECT_TRUE(one.has_value() && *one);
    EXPECT_EQ(pool.live_connections(), 1u);
  }());
}

// The sqlcipher command-line tool, given the key file's hex, opens the file
// and shows the schema; with another key it refuses.
std::string sqlcipher_output(const std::string& path, const std::string& key_hex, const std::string& command) {
  std::string script_path = path + ".script";
  std::ofstream(script_path) << "PRAGMA key = \"x'" << key_hex << "'\";\n" << command << "\n";
  std::string cmd = "sqlcipher -batch '" + path + "' < '" + script_path + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  std::remove(script_path.c_str());
  return out;
}

TEST_F(DbTest, SqlcipherToolReadsTheMigratedSchema) {
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) FAIL() << "sqlcipher tool not installed";
  { DbPool pool = open(); }
  std::string hex = base::hex_encode(test_key().span());
  std::string tables =
      sqlcipher_output(db_path(), hex, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;");
  EXPECT_EQ(tables,
            "activity_time\ncore_event_cursors\nfolder_keys\nmigrations\norganization_policies\nshare_keys\n"
            "sqlite_sequence\ntelemetry_events\nuser_settings\n");
  std::string ids = sqlcipher_output(db_path(), hex, "SELECT group_concat(id) FROM migrations;");
  EXPECT_EQ(ids, "1,2,3,4,5,6,7\n");
  std::string indexes = sqlcipher_output(
      db_path(), hex, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name;");
  EXPECT_EQ(indexes,
            "idx_activity_time_user_id\nidx_folder_keys_lookup\nidx_folder_keys_unique\nidx_share_keys_lookup\n"
            "idx_share_keys_unique\nidx_telemetry_events_user_id\nidx_user_settings_user_id\n");
  std::string wrong =
      sqlcipher_output(db_path(), base::hex_encode(test_key(9).span()), "SELECT count(*) FROM sqlite_master;");
  EXPECT_NE(wrong.find("file is encrypted or is not a database"), std::string::npos) << wrong;
}

}  // namespace
}  // namespace kivo::db
