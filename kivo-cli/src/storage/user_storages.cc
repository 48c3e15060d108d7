/*
 * Keeps a user's share keys, folder keys and event cursor in the database, and queues telemetry
 * events there. An operation copies the bound user, takes a connection from the pool and runs its
 * query through run_on_connection, handing errors back as results. Loaded key bytes move from the
 * rows into the records given to the caller, while keys handed in for saving are zeroized here
 * whether or not the write succeeds. Share keys share one transaction; folder keys are written one
 * at a time.
 */
#include "storage/user_storages.h"

#include "base/log.h"
#include "base/process.h"
#include "kivo-db/db_manager.h"
#include "kivo-db/models/core_event_cursor.h"
#include "kivo-db/models/folder_key.h"
#include "kivo-db/models/share_key.h"
#include "kivo-db/models/telemetry_event.h"

namespace kivo::cli {

namespace {
constexpr const char* kShareKeyLog = "kivo_cli::storage::share_key_storage";
constexpr const char* kFolderKeyLog = "kivo_cli::storage::folder_key_storage";
constexpr const char* kCoreEventLog = "kivo_cli::storage::core_event_storage";

// Zeroizes the buffers from index `from` to the end and leaves the records in place. A `from`
// equal to the size does nothing, which is what a failure on the last folder key gives.
template <class Record>
void wipe_all(std::vector<Record>& keys, std::size_t from = 0) {
  for (std::size_t i = from; i < keys.size(); ++i) zeroize_key_buffer(keys[i]);
}

// The member pointer `bytes` names the column that holds the secret, so share and folder rows go
// through the same code. The bytes are moved out, so the rows must not be read for them
// afterwards.
template <class Record, class Row>
std::vector<Record> records_from(std::vector<Row>& rows, base::SecretBytes Row::*bytes) {
  std::vector<Record> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    // The rotation is held in 8 bits: a stored 300 reads as 44.
    out.push_back(Record{std::move(row.*bytes), static_cast<std::uint8_t>(row.key_rotation & 0xff)});
  }
  return out;
}

}  // namespace

// The write lock is held until the coroutine ends. An operation that has already copied the user
// goes on with the previous one.
boost::asio::awaitable<void> LockedStorage::set_user_id(std::optional<std::string> user_id) {
  auto guard = co_await lock_.write();
  user_id_ = std::move(user_id);
}

boost::asio::awaitable<std::optional<std::string>> LockedStorage::bound_user() {
  auto guard = co_await lock_.read();
  co_return user_id_;
}

boost::asio::awaitable<base::Result<std::optional<std::vector<ShareKey>>>> DbShareKeyStorage::load_share_keys(
    std::string share_id) {
  using Out = std::optional<std::vector<ShareKey>>;
  std::optional<std::string> user = co_await frame_.bound_user();
  if (!user) co_return Out();
  auto conn = co_await db::get_db_connection(frame_.pool());
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto rows = co_await db::run_on_connection(
      *conn, [&](db::Connection& c) { return db::select_share_keys(c, *user, share_id); });
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // No rows gives an absent value rather than an empty vector, so a present result holds at least
  // one key.
  if (rows->empty()) co_return Out();
  co_return Out(records_from<ShareKey>(*rows, &db::ShareKeyRow::share_key));
}

boost::asio::awaitable<base::Result<void>> DbShareKeyStorage::save_share_key_sets(std::vector<ShareKeySet> sets) {
  // Run ahead of each return below, so the key bytes of every set are zeroized on failure too.
  auto wipe_sets = [&sets] {
    for (ShareKeySet& set : sets) wipe_all(set.keys);
  };
  std::optional<std::string> user = co_await frame_.bound_user();
  if (!user) {
    LOG_WARN(kShareKeyLog, "No user_id set, skipping share key storage");
    wipe_sets();
    co_return base::Result<void>{};
  }
  auto conn = co_await db::get_db_connection(frame_.pool());
  if (!conn) {
    wipe_sets();
    co_return std::unexpected(std::move(conn.error()));
  }
  // One transaction for every key, so a command that opened many shares
  // pays for one commit. A key that fails ends the write; what came before
  // it is still committed.
  base::Result<void> first_failure;
  auto writing = db::run_on_connection(*conn, [&](db::Connection& c) {
    return c.transaction([&]() -> base::Result<void> {
      const std::int64_t now = db::unix_now();
      for (const ShareKeySet& set : sets) {
        for (const ShareKey& key : set.keys) {
          auto written = db::upsert_share_key(c, *user, set.share_id, key.key_rotation, key.key.span(), now);
          if (!written) {
            // Returning success ends both loops and lets the transaction commit the keys already
            // written; the error goes out through first_failure instead.
            first_failure = std::move(written);
            return {};
          }
        }
      }
      return {};
    });
  });
  base::Result<void> committed = co_await std::move(writing);
  // Only after the await: the lambda reads the keys from `sets` by reference, and wiping earlier
  // would store zeroed bytes.
  wipe_sets();
  // The key's own error goes first, since `committed` can be a success even when a key failed.
  if (!first_failure) co_return first_failure;
  co_return committed;
}

boost::asio::awaitable<base::Result<std::optional<std::vector<FolderKey>>>> DbFolderKeyStorage::load_folder_keys(
    std::string share_id, std::string folder_id) {
  using Out = std::optional<std::vector<FolderKey>>;
  std::optional<std::string> user = co_await frame_.bound_user();
  if (!user) co_return Out();
  auto conn = co_await db::get_db_connection(frame_.pool());
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto rows = co_await db::run_on_connection(
      *conn, [&](db::Connection& c) { return db::select_folder_keys(c, *user, share_id, folder_id); });
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->empty()) co_return Out();
  co_return Out(records_from<FolderKey>(*rows, &db::FolderKeyRow::folder_key));
}

boost::asio::awaitable<base::Result<void>> DbFolderKeyStorage::save_folder_keys(std::string share_id,
                                                                                std::string folder_id,
                                                                                std::vector<FolderKey> keys) {
  std::optional<std::string> user = co_await frame_.bound_user();
  if (!user) {
    LOG_WARN(kFolderKeyLog, "No user_id set, skipping folder key storage");
    wipe_all(keys);
    co_return base::Result<void>{};
  }
  // Unlike the share keys, each key takes its own connection and write, so keys before a failed
  // one stay stored. With three keys and a failure on the second, the first is in the database,
  // the second is wiped below and the third by wipe_all from index 2.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::int64_t now = db::unix_now();
    auto conn = co_await db::get_db_connection(frame_.pool());
    // A connection failure is folded into `written`, so both kinds of failure pass through the
    // same wiping below.
    base::Result<void> written = conn ? base::Result<void>{} : std::unexpected(std::move(conn.error()));
    if (conn) {
      written = co_await db::run_on_connection(*conn, [&](db::Connection& c) {
        return db::upsert_folder_key(c, *user, share_id, folder_id, keys[i].key_rotation, keys[i].key.span(), now);
      });
    }
    // Done before the result is looked at, so the key is wiped on success and failure alike, but
    // after the write that reads its span.
    zeroize_key_buffer(keys[i]);
    if (!written) {
      wipe_all(keys, i + 1);
      co_return written;
    }
  }
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<std::optional<StoredCursor>>> DbCoreEventStorage::get_cursor() {
  using Out = std::optional<StoredCursor>;
  std::optional<std::string> user = co_await frame_.bound_user();
  if (!user) co_return Out();
  auto conn = co_await db::get_db_connection(frame_.pool());
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto row =
      co_await db::run_on_connection(*conn, [&](db::Connection& c) { return db::select_core_event_cursor(c, *user); });
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return Out();
  co_return Out(StoredCursor{std::move((*row)->event_id), (*row)->updated_at});
}

boost::asio::awaitable<base::Result<void>> DbCoreEventStorage::set_cursor(std::string event_id) {
  std::optional<std::string> user = co_await frame_.bound_user();
  if (!user) {
    LOG_WARN(kCoreEventLog, "No user_id set, skipping core event cursor storage");
    co_return base::Result<void>{};
  }
  std::int64_t now = db::unix_now();
  auto conn = co_await db::get_db_connection(frame_.pool());
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return co_await db::run_on_connection(
      *conn, [&](db::Connection& c) { return db::upsert_core_event_cursor(c, *user, event_id, now); });
}

// The flag is read once, here; a later change of the environment does not affect a store already
// made.
std::shared_ptr<DbTelemetryStore> new_telemetry_storage(db::DbPool pool) {
  // Present with valid text, the empty one included, switches telemetry off.
  bool disabled = base::env_text("OSTREL_KIVO_DISABLE_TELEMETRY").has_value();
  return std::make_shared<DbTelemetryStore>(std::move(pool), !disabled);
}

}  // namespace kivo::cli

namespace kivo::cli {

namespace {

// The core library's event as the database stores it.
class StoredTelemetryEvent final : public db::TelemetryEventSource {
 public:
  // Holds only a reference, so the wrapped event must outlive this object.
  explicit StoredTelemetryEvent(const kivo::TelemetryEventSource& event) : event_(event) {}
  std::string get_event_type() const override { return event_.get_event_type(); }
  std::map<std::string, std::string> get_dimensions() const override { return event_.get_dimensions(); }

 private:
  const kivo::TelemetryEventSource& event_;
};

}  // namespace

boost::asio::awaitable<base::Result<void>> DbTelemetryStore::record_telemetry_event(const TelemetryEventSource& event) {
  if (!enabled_) {
    LOG_DEBUG("kivo_cli::telemetry", "TelemetryEvent not stored as telemetry is disabled");
    co_return base::Result<void>{};
  }
  // A missing user does not end the call here: the empty optional is passed on to the insert,
  // unlike in the key and cursor saves.
  std::optional<std::string> user = co_await frame_.bound_user();
  auto conn = co_await db::get_db_connection(frame_.pool());
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The adapter lives for the single insert. The event is reached by reference across the awaits,
  // so the caller must keep it alive until this coroutine is done.
  auto inserted = co_await db::run_on_connection(
      *conn, [&](db::Connection& c) { return db::insert_telemetry_row(c, StoredTelemetryEvent(event), user); });
  if (!inserted) co_return std::unexpected(std::move(inserted.error()).context("Failed to insert event"));
  co_return inserted;
}

}  // namespace kivo::cli
