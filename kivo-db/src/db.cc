#include "kivo-db/db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/own_file.h"
#include "base/session_dir.h"
#include "kivo-db/library_memory.h"
#include "kivo-db/migrations.h"

namespace kivo::db {

namespace {
constexpr const char* kLog = "kivo_db::db";
// Opened without the library's per-connection mutex: the pool's exclusive
// checkout keeps a connection on one thread at a time.
// Never SQLITE_OPEN_CREATE: the file is made only by the opening that holds
// the creation lock, so a database removed meanwhile stays removed.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kOpenExtendedCodes = 0x02000000;  // SQLITE_OPEN_EXRESCODE, 3.37.0 and later
constexpr int kBusyTimeoutMs = 5000;
}  // namespace

base::SecretString sqlcipher_key_literal(std::span<const std::uint8_t> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  base::SecretString out;
  out.append("x'");
  for (std::uint8_t b : key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  out.append("'");
  return out;
}

base::SecretString pragma_key_statement(std::string_view key_literal) {
  base::SecretString out;
  out.append("PRAGMA key = \"");
  for (char c : key_literal) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.append("\";");
  return out;
}

namespace {

// The library's calls that take a path could not be replaced (see
// `HeldDir::library_path`): it is given no path to the file at all, since a
// path that names the held descriptor (under /proc, say) could be resolved
// back to the directory's path and opened by that.
base::Error unreachable_database(std::string_view path) {
  return base::Error(fmt::format("{} cannot be opened safely without /proc", base::display_path(path)));
}

base::Error key_check_error(const base::Error& cause) {
  // SQLCipher 3.4 words a wrong key as "file is encrypted or is not a
  // database"; the message the user sees names it "file is not a database".
  std::string text = cause.message();
  if (const auto* e = cause.payload<SqliteError>(); e != nullptr && e->code == SQLITE_NOTADB) {
    text = "file is not a database";
  }
  return base::Error::of(SqliteError{SQLITE_CORRUPT, 0},
                         fmt::format("Failed to open encrypted database: {}. The encryption key may not match or the "
                                     "database may be corrupted. Try running 'kivo-cli logout --force' to reset "
                                     "local state.",
                                     text));
}

}  // namespace

Result<Connection> open_keyed_connection(const std::string& path, std::string_view key_literal,
                                         std::string_view shown) {
  if (path.find('\0') != std::string::npos) return base::fail("nul byte found in provided data");
  if (sqlite3_threadsafe() == 0) return base::fail("The database library is not built thread-safe");
  if (auto wiping = wipe_freed_memory(); !wiping) return std::unexpected(std::move(wiping.error()));
  bool exrescode = sqlite3_libversion_number() >= 3037000;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags | (exrescode ? kOpenExtendedCodes : 0), nullptr);
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    // The database file, in the held directory, found not to be a regular
    // file of the user's: the refusal says so and names it.
    if (auto refused = may_follow_held_refusal(rc) ? take_held_refusal(path) : std::nullopt) {
      return std::unexpected(base::Error::of(SqliteError{rc & 0xff, rc, true}, refused->message()));
    }
    base::Error e = sqlite_error(raw, rc);
    if ((rc & 0xff) == SQLITE_CANTOPEN) {
      const std::string_view named = shown.empty() ? std::string_view(path) : shown;
      e = base::Error::of(SqliteError{rc & 0xff, rc}, fmt::format("{}: {}", e.message(), base::display_path(named)));
    }
    return std::unexpected(std::move(e));
  }
  if (!exrescode) sqlite3_extended_result_codes(raw, 1);
  if (rc = sqlite3_busy_timeout(raw, kBusyTimeoutMs); rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));

  base::SecretString statement = pragma_key_statement(key_literal);
  if (auto keyed = conn.execute_batch(statement.view()); !keyed) return std::unexpected(std::move(keyed.error()));

  // The key shows itself only when a page is read.
  auto check = [&]() -> Result<void> {
    auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return base::fail("Query returned no rows");
    return {};
  }();
  if (!check) {
    // A file beside the database that the library could not open (a journal
    // or write-ahead log that is not a regular file of the user's, or has
    // other names, say) is no sign of a wrong key: that error is given as it
    // is.
    if (const auto* e = check.error().payload<SqliteError>();
        e != nullptr && (e->code == SQLITE_CANTOPEN || e->refused)) {
      return std::unexpected(std::move(check.error()));
    }
    return std::unexpected(key_check_error(check.error()));
  }
  return conn;
}

DbConnectionManager::DbConnectionManager(std::string path, base::SecretBytes key, std::shared_ptr<const HeldDir> dir)
    : path_(std::move(path)), dir_(std::move(dir)), key_(key.span()) {
  open_path_ =
      dir_ == nullptr ? path_ : dir_->library_path(std::filesystem::path(path_).filename().string()).value_or("");
  // The plain key is released here; the SecretBytes zeroes its buffer.
  key = base::SecretBytes();
}

asio::awaitable<Result<Connection>> DbConnectionManager::create_connection() const {
  if (open_path_.empty()) co_return base::fail(unreachable_database(path_));
  std::string path = open_path_;
  std::string shown = path_;
  base::SecretString literal = [&] {
    base::SecretBytes plain = key_.unmask();
    return sqlcipher_key_literal(plain.span());
  }();
  auto open = base::run_blocking([path = std::move(path), shown = std::move(shown), literal = std::move(literal)]() {
    return open_keyed_connection(path, literal.view(), shown);
  });
  co_return co_await std::move(open);
}

Result<void> DbConnectionManager::check_connection(Connection& conn) const {
  auto stmt = conn.prepare("SELECT 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return base::fail("Query returned no rows");
  return {};
}

std::size_t default_pool_size() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : 2 * static_cast<std::size_t>(n);
}

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool, Connection conn,
                                   base::AsyncSemaphore::Permit permit)
    : pool_(std::move(pool)), conn_(std::move(conn)), permit_(std::move(permit)) {}

PooledConnection::~PooledConnection() {
  if (pool_ == nullptr) return;
  {
    std::lock_guard lock(pool_->mutex);
    pool_->idle.push_back(std::move(*conn_));
  }
  conn_.reset();
  permit_.unlock();
}

DbPool::DbPool(DbConnectionManager manager, std::size_t max_size)
    : state_(std::make_shared<detail::PoolState>(std::move(manager), max_size == 0 ? 1 : max_size)) {}

std::size_t DbPool::live_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

std::size_t DbPool::idle_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

asio::awaitable<Result<PooledConnection>> get_db_connection(const DbPool& pool) {
  std::shared_ptr<detail::PoolState> state = pool.state_;
  base::AsyncSemaphore::Permit permit = co_await state->slots.acquire();
  for (;;) {
    std::optional<Connection> idle;
    {
      std::lock_guard lock(state->mutex);
      if (!state->idle.empty()) {
        idle.emplace(std::move(state->idle.front()));
        state->idle.pop_front();
      }
    }
    if (!idle) break;
    if (state->manager.check_connection(*idle)) {
      co_return PooledConnection(state, std::move(*idle), std::move(permit));
    }
    // A connection that fails its check is closed and forgotten.
    idle.reset();
    std::lock_guard lock(state->mutex);
    --state->live;
  }
  {
    std::lock_guard lock(state->mutex);
    ++state->live;
  }
  Result<Connection> created = co_await state->manager.create_connection();
  if (!created) {
    {
      std::lock_guard lock(state->mutex);
      --state->live;
    }
    std::string text = fmt::format("Error occurred while creating a new object: {}", created.error().message());
    co_return std::unexpected(
        std::move(created.error()).context(std::move(text)).context("Failed to get database connection"));
  }
  co_return PooledConnection(state, std::move(*created), std::move(permit));
}

namespace {

// The error of an opening that finds no database to open and may make none.
struct DatabaseMissing {};

base::Error database_missing(std::string text) { return base::Error::of(DatabaseMissing{}, std::move(text)); }

// What the file work before the pool finds of the database file.
struct DatabaseFile {
  bool existed = false;
  // There, a regular file of size 0: made by an opening that never gave it
  // its first page.
  bool empty = false;
  bool valid_path = false;
  // Why the file at the database's name is not used, if it is not.
  std::optional<base::Error> refused;
  // The directory, checked and held open: the database is reached through it.
  // None when the session directory is missing and was not to be made.
  std::shared_ptr<const HeldDir> dir;
  // Whether the library cannot be given the directory held (nothing is
  // written then).
  bool unreachable = false;
};

// The base directory made, checked (the user's own) and held open, and the
// database file examined through it and, when it is missing, created
// owner-only: the file work before the pool, in one job of the blocking
// pool. Only with `create` is a missing file made; without `make_dir` the
// session directory is not made either (a missing one gives a file with no
// directory). Fails only with the error of making or opening the directory.
Result<DatabaseFile> prepare_database_file(const std::string& session_dir, const std::string& path, bool create,
                                           bool make_dir) {
  namespace fs = std::filesystem;
  // The session directory as the program checked it, when it holds it;
  // else made (or only found) and checked here.
  Result<base::UniqueFd> dir_fd = base::UniqueFd();
  if (make_dir) {
    dir_fd = base::use_session_dir(session_dir);
  } else if (auto present = base::hold_present_session_dir(session_dir); !present) {
    dir_fd = std::unexpected(std::move(present.error()));
  } else if (*present) {
    dir_fd = std::move(**present);
  }
  if (!dir_fd) return std::unexpected(std::move(dir_fd.error()));
  DatabaseFile file;
  file.valid_path = base::is_valid_utf8(path);
  if (!*dir_fd) return file;
  file.dir = HeldDir::hold(std::move(*dir_fd), fs::path(path).parent_path().string());
  const std::string name = fs::path(path).filename().string();
  struct stat st;
  file.existed = ::fstatat(file.dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  file.empty = file.existed && S_ISREG(st.st_mode) && st.st_size == 0;
  if (!file.valid_path) return file;
  if (!file.dir->library_path(name)) {
    file.unreachable = true;
    return file;
  }
  // The file holds decrypted keys (under the page encryption): it is made
  // here, owner-only, in the directory checked (the library is never let
  // create it), and used only when it is a regular file of the user's. A link
  // is refused with a text of its own (the library, which opens nothing
  // through a link in the directory held, would only fail to open it).
  if (!file.existed && !create) return file;
  auto opened = base::open_own_file_at(file.dir->fd(), name, O_RDWR | (create ? O_CREAT : 0), 0600, path,
                                       base::OtherLinks::Refused);
  if (!opened && opened.error().payload<base::OwnFileRefusal>() != nullptr) {
    file.refused = std::move(opened.error());
  }
  return file;
}

}  // namespace

namespace {

asio::awaitable<Result<DatabaseFile>> look_at_database_file(const std::string& session_dir, const std::string& path,
                                                            bool create, bool make_dir = true) {
  auto preparing = base::run_blocking(
      [dir = session_dir, path, create, make_dir] { return prepare_database_file(dir, path, create, make_dir); });
  Result<DatabaseFile> file = co_await std::move(preparing);
  // Only the directory's creation fails here (or the blocking task itself).
  if (!file) co_return std::unexpected(std::move(file.error()).context("Failed to create base directory"));
  if (!file->valid_path) co_return base::fail("Invalid database path");
  if (file->unreachable) co_return base::fail(unreachable_database(path));
  if (file->refused) co_return base::fail(base::naming_link(std::move(*file->refused), "Database file", path));
  co_return file;
}

asio::awaitable<Result<DbPool>> open_pool(const std::string& path, DatabaseFile file, base::SecretBytes key,
                                          std::size_t max_connections) {
  DbPool pool(DbConnectionManager(path, std::move(key), std::move(file.dir)), max_connections);
  if (auto created = co_await create_migrations_table(pool); !created) co_return std::unexpected(created.error());
  if (auto migrated = co_await run_migrations(pool); !migrated) co_return std::unexpected(migrated.error());
  co_return pool;
}

// The times an opening starts over: in a session directory made anew after
// the one it waited in went, or after a database found with content, its key
// or its directory went while it opened it (which may take two rounds: the
// file found gone, then the directory while the lock was waited on).
constexpr int kOpeningRounds = 4;

// The key of a database found with content, never made: nothing when it is
// missing.
asio::awaitable<Result<std::optional<base::SecretBytes>>> read_database_key(const DatabaseKeying& keying) {
  if (keying.read_key) {
    auto reading = keying.read_key();
    co_return co_await std::move(reading);
  }
  auto asking = keying.key();
  auto key = co_await std::move(asking);
  if (!key) co_return std::unexpected(std::move(key.error()));
  co_return std::optional<base::SecretBytes>(std::move(*key));
}

// Whether the database file an opening found, or the directory it works in,
// was removed since: a logout of another process removes the file, then the
// directory.
bool database_went(const std::shared_ptr<const HeldDir>& dir, const std::string& path) {
  if (dir == nullptr) return false;
  if (!base::still_there(dir->fd())) return true;
  struct stat st;
  const std::string name = std::filesystem::path(path).filename().string();
  return ::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace

bool is_database_missing(const base::Error& error) { return error.find<DatabaseMissing>() != nullptr; }

asio::awaitable<Result<DbPool>> open_database(std::string session_dir, DatabaseKeying keying,
                                              std::size_t max_connections) {
  namespace fs = std::filesystem;
  std::string path = (fs::path(session_dir) / kDatabaseFileName).string();
  const std::string shown = base::display_path(path);
  for (int round = 1;; ++round) {
    const bool last_round = round >= kOpeningRounds;
    auto looking = look_at_database_file(session_dir, path, false, keying.may_create);
    auto file = co_await std::move(looking);
    if (!file) co_return std::unexpected(std::move(file.error()));
    if (file->existed && !file->empty) {
      LOG_DEBUG(kLog, "Connecting to encrypted database at: {}", shown);
      auto reading = read_database_key(keying);
      auto key = co_await std::move(reading);
      if (!key) co_return std::unexpected(std::move(key.error()));
      if (*key) {
        std::shared_ptr<const HeldDir> dir = file->dir;
        auto opening = open_pool(path, std::move(*file), std::move(**key), max_connections);
        auto pool = co_await std::move(opening);
        // A database that a logout removed while it was opened is looked for
        // again: the command then goes on as one started after the logout.
        if (!pool && database_went(dir, path) && !last_round) continue;
        co_return pool;
      }
      // The key went after the file was looked at: a logout of another
      // process removes the key after the file, under the lock taken below.
      LOG_DEBUG(kLog, "The key of the database at {} is missing; looking again", shown);
      if (!keying.may_create) {
        if (!last_round) continue;
        co_return base::fail(database_missing(fmt::format("The key of the database at {} is missing", shown)));
      }
    } else if (!keying.may_create) {
      co_return base::fail(database_missing(fmt::format("{} is missing", shown)));
    }
    auto locked = co_await keying.lock();
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    std::shared_ptr<void> guard = std::move(*locked);
    if (guard == nullptr) {
      if (!last_round) continue;
      co_return base::fail(fmt::format("{} was removed while the database was being made", shown));
    }
    // Looked at again: another process may have made it meanwhile.
    auto looking_again = look_at_database_file(session_dir, path, false);
    file = co_await std::move(looking_again);
    if (!file) co_return std::unexpected(std::move(file.error()));
    if (file->existed && !file->empty) {
      // Under the lock no logout removes the key: one missing now was lost
      // otherwise, and is asked for as such.
      auto reading = read_database_key(keying);
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(std::move(read.error()));
      std::optional<base::SecretBytes> key = std::move(*read);
      if (!key) {
        auto asking = keying.key();
        auto asked = co_await std::move(asking);
        if (!asked) co_return std::unexpected(std::move(asked.error()));
        key.emplace(std::move(*asked));
      }
      guard.reset();
      LOG_DEBUG(kLog, "Connecting to encrypted database at: {}", shown);
      auto opening = open_pool(path, std::move(*file), std::move(*key), max_connections);
      co_return co_await std::move(opening);
    }
    LOG_DEBUG(kLog, "Initializing encrypted database at: {}", shown);
    // The key first: a key made now belongs to the database made next.
    auto key = co_await keying.key();
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto making = look_at_database_file(session_dir, path, true);
    file = co_await std::move(making);
    if (!file) co_return std::unexpected(std::move(file.error()));
    auto opening = open_pool(path, std::move(*file), std::move(*key), max_connections);
    auto pool = co_await std::move(opening);
    guard.reset();
    co_return pool;
  }
}

asio::awaitable<Result<DbPool>> open_database(std::string session_dir, base::SecretBytes key,
                                              std::size_t max_connections) {
  auto held = std::make_shared<base::SecretBytes>(std::move(key));
  DatabaseKeying keying{
      // A copy each time: an opening that starts over asks again.
      .key = [held]() -> asio::awaitable<Result<base::SecretBytes>> { co_return base::SecretBytes(held->span()); },
      .lock = []() -> asio::awaitable<Result<std::shared_ptr<void>>> { co_return std::make_shared<int>(0); },
  };
  auto opening = open_database(std::move(session_dir), std::move(keying), max_connections);
  co_return co_await std::move(opening);
}

}  // namespace kivo::db
