// The encrypted local database `kivo-cli.db` and its connection pool.
//
// Each connection is opened with SQLCipher's default page encryption and keyed
// with the raw 32-byte local key: the key statement is
//   PRAGMA key = "x'<64 lower-case hex digits>'";
// which SQLCipher takes as the 256-bit key itself, without its passphrase
// derivation. No other PRAGMA is ever issued.
//
// Decrypted pages and rows live in the library's memory. Every block the
// library frees is wiped first (`wipe_freed_memory` in library_memory.h, set
// up before the first connection).
//
// Every database operation is one checkout (`get_db_connection`), one
// `run_on_connection` with a closure holding its statements, and the release
// of the `PooledConnection`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "base/masked_key.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/secret.h"
#include "base/sync.h"
#include "kivo-db/connection.h"
#include "kivo-db/held_dir.h"

namespace kivo::db {

namespace asio = boost::asio;

inline constexpr std::string_view kDatabaseFileName = "kivo-cli.db";

// "x'" + two lower-case hex digits per key byte + "'".
base::SecretString sqlcipher_key_literal(std::span<const std::uint8_t> key);
// "PRAGMA key = \"" + literal with each '"' doubled + "\";".
base::SecretString pragma_key_statement(std::string_view key_literal);

// Opens, configures and keys one connection; blocking; the library's memory
// is set up to be wiped first. A key that does not open the file fails with
// "Failed to open encrypted database: ..."; a file of a held directory that
// the library may not open (see `HeldDir`) fails with that refusal's text.
// `shown`, when given, is the path an error names in place of `path`.
Result<Connection> open_keyed_connection(const std::string& path, std::string_view key_literal,
                                         std::string_view shown = {});

// The pool's connection factory: the database path and the local key, the
// key held masked.
class DbConnectionManager {
 public:
  // `new_db_connection_manager`: masks the key and wipes the buffer given.
  // With `dir` (the database's directory, held open), each connection
  // reaches the file of `path`'s name inside that directory through its
  // descriptor (`HeldDir`), and so do the library's journal files: a
  // directory swapped for a link after it was checked sends none of them
  // elsewhere. `path` stays the path shown. Without `dir` the file is
  // opened by `path`.
  DbConnectionManager(std::string path, base::SecretBytes key, std::shared_ptr<const HeldDir> dir = nullptr);

  asio::awaitable<Result<Connection>> create_connection() const;
  // Runs "SELECT 1"; fails unless it yields its row.
  Result<void> check_connection(Connection& conn) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  // The path the library opens; empty when the held directory cannot be
  // named to it.
  std::string open_path_;
  std::shared_ptr<const HeldDir> dir_;
  base::MaskedKey key_;
};

// The maximum number of connections: twice the logical processors, or 2.
std::size_t default_pool_size();

namespace detail {
struct PoolState {
  PoolState(DbConnectionManager m, std::size_t size) : manager(std::move(m)), max_size(size), slots(size) {}
  DbConnectionManager manager;
  std::size_t max_size;
  base::AsyncSemaphore slots;
  std::mutex mutex;
  std::deque<Connection> idle;
  std::size_t live = 0;
};
}  // namespace detail

// One open, keyed connection checked out of the pool. Releasing it puts the
// connection at the back of the idle queue and frees its slot.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<detail::PoolState> pool, Connection conn, base::AsyncSemaphore::Permit permit);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& get() { return *conn_; }

 private:
  std::shared_ptr<detail::PoolState> pool_;
  std::optional<Connection> conn_;
  base::AsyncSemaphore::Permit permit_;
};

// Shared handle to the pool; copies share it.
class DbPool {
 public:
  DbPool(DbConnectionManager manager, std::size_t max_size = default_pool_size());

  std::size_t max_size() const { return state_->max_size; }
  // Connections that exist (idle or checked out).
  std::size_t live_connections() const;
  std::size_t idle_connections() const;
  const std::string& path() const { return state_->manager.path(); }

 private:
  friend asio::awaitable<Result<PooledConnection>> get_db_connection(const DbPool& pool);
  std::shared_ptr<detail::PoolState> state_;
};

// Checks one connection out, waiting for a free slot without a time limit.
// Idle connections are reused oldest first after "SELECT 1"; one that fails
// is closed and the next is tried; without one a new connection is opened.
// Errors carry the context "Failed to get database connection".
asio::awaitable<Result<PooledConnection>> get_db_connection(const DbPool& pool);

// Runs `f(Connection&)` on the blocking pool (directly without a runtime)
// and returns its result unchanged.
template <class F>
asio::awaitable<std::invoke_result_t<F, Connection&>> run_on_connection(PooledConnection& conn, F f) {
  if (base::Runtime::current() == nullptr) co_return f(conn.get());
  Connection* raw = &conn.get();
  auto task = base::spawn_blocking([raw, f = std::move(f)]() mutable { return f(*raw); });
  co_return co_await std::move(task);
}

// Creates the session directory, builds the pool over `kivo-cli.db` in it and
// brings the schema up to date. Called once at start-up. A process that runs
// for long passes `max_connections` 1: one connection, opened once, serves
// all its work, so that its decrypted pages exist once. The database and
// every file the library makes beside it are reached through the session
// directory's descriptor, whatever its path names later; where that cannot
// be (see `HeldDir::library_path`) it fails "{path} cannot be opened safely
// without /proc" before anything is written.
//
// The database file is made by one opening at a time, and by no connection:
// a file there with content is opened as it is, with the key `keying.read_key`
// reads; one missing or empty is looked at again under `keying.lock`, and
// only then is the key asked for (`keying.key`, which may make it) and the
// file made (owner-only) and given its migrations, before the lock is let
// go. A file that another process made meanwhile is opened as it is. The
// connections never create the file, so a database removed after this
// opening looked at it is not made again with the key read before.
//
// A file with content whose key is gone (a logout of another process removed
// the key, and the file with it, since it was looked at) starts the opening
// over: it then finds the file gone and makes both under the lock, or, the
// file still there under the lock, asks `keying.key` for the key there, as a
// key lost for good is asked for. So is an opening that fails on a file found
// with content that went, or whose session directory went, meanwhile.
struct DatabaseKeying {
  // The key of a database found with content, read and never made: nothing
  // when it is missing. Not given, `key` serves.
  std::function<asio::awaitable<Result<std::optional<base::SecretBytes>>>()> read_key;
  // The database's key, made when missing; asked for only under `lock`.
  std::function<asio::awaitable<Result<base::SecretBytes>>()> key;
  // Takes the lock under which a missing or empty database is made, held as
  // long as what it gives lives. Nothing given: the session directory went
  // while it waited, and the opening starts over (a bounded number of times)
  // in the one held anew.
  std::function<asio::awaitable<Result<std::shared_ptr<void>>>()> lock;
  // False: nothing is made, neither the session directory, nor the file, nor
  // its key (only `read_key` is asked, and `lock` never taken). A missing
  // session directory, a missing or empty file, or a file whose key is gone
  // fails with an error for which `is_database_missing` is true.
  bool may_create = true;
};
// Whether `error` is an opening's that found no database to open (see
// `DatabaseKeying::may_create`).
bool is_database_missing(const base::Error& error);
asio::awaitable<Result<DbPool>> open_database(std::string session_dir, DatabaseKeying keying,
                                              std::size_t max_connections = default_pool_size());
// The same with a key at hand and no other process to wait for.
asio::awaitable<Result<DbPool>> open_database(std::string session_dir, base::SecretBytes key,
                                              std::size_t max_connections = default_pool_size());

}  // namespace kivo::db
