// The database-backed per-user storages.
//
// Each storage holds the pool and its own current-user cell (an optional user
// id behind an asynchronous read-write lock), bound by the program to the
// logged-in user. Every operation first copies the bound user under the read
// lock and then works on the copy without it. While no user is bound, loads
// give nothing and saves are skipped with a warning.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/sync.h"
#include "kivo-db/db.h"
#include "kivo/host/client_features.h"
#include "kivo/host/storage.h"

namespace kivo::cli {

// The per-user frame: the pool and a current-user cell.
class LockedStorage {
 public:
  explicit LockedStorage(db::DbPool pool) : pool_(std::move(pool)) {}

  // Replaces the bound user (nothing unbinds).
  boost::asio::awaitable<void> set_user_id(std::optional<std::string> user_id);
  // A copy of the bound user.
  boost::asio::awaitable<std::optional<std::string>> bound_user();

  const db::DbPool& pool() const { return pool_; }

 private:
  db::DbPool pool_;
  base::AsyncRwLock lock_;
  std::optional<std::string> user_id_;
};

class DbShareKeyStorage final : public ShareKeyStorage {
 public:
  explicit DbShareKeyStorage(db::DbPool pool) : frame_(std::move(pool)) {}
  boost::asio::awaitable<base::Result<std::optional<std::vector<ShareKey>>>> load_share_keys(
      std::string share_id) override;
  boost::asio::awaitable<base::Result<void>> save_share_key_sets(std::vector<ShareKeySet> sets) override;
  boost::asio::awaitable<void> set_user_id(std::optional<std::string> user_id) {
    return frame_.set_user_id(std::move(user_id));
  }

 private:
  LockedStorage frame_;
};

class DbFolderKeyStorage final : public FolderKeyStorage {
 public:
  explicit DbFolderKeyStorage(db::DbPool pool) : frame_(std::move(pool)) {}
  boost::asio::awaitable<base::Result<std::optional<std::vector<FolderKey>>>> load_folder_keys(
      std::string share_id, std::string folder_id) override;
  boost::asio::awaitable<base::Result<void>> save_folder_keys(std::string share_id, std::string folder_id,
                                                              std::vector<FolderKey> keys) override;
  boost::asio::awaitable<void> set_user_id(std::optional<std::string> user_id) {
    return frame_.set_user_id(std::move(user_id));
  }

 private:
  LockedStorage frame_;
};

class DbCoreEventStorage final : public CoreEventStorage {
 public:
  explicit DbCoreEventStorage(db::DbPool pool) : frame_(std::move(pool)) {}
  boost::asio::awaitable<base::Result<std::optional<StoredCursor>>> get_cursor() override;
  boost::asio::awaitable<base::Result<void>> set_cursor(std::string event_id) override;
  boost::asio::awaitable<void> set_user_id(std::optional<std::string> user_id) {
    return frame_.set_user_id(std::move(user_id));
  }

 private:
  LockedStorage frame_;
};

// The telemetry store: queues events in `telemetry_events` unless telemetry
// is off (OSTREL_KIVO_DISABLE_TELEMETRY present with any value).
class DbTelemetryStore final : public TelemetryStore {
 public:
  DbTelemetryStore(db::DbPool pool, bool enabled) : frame_(std::move(pool)), enabled_(enabled) {}
  boost::asio::awaitable<base::Result<void>> record_telemetry_event(const TelemetryEventSource& event) override;
  boost::asio::awaitable<void> set_user_id(std::optional<std::string> user_id) {
    return frame_.set_user_id(std::move(user_id));
  }
  bool enabled() const { return enabled_; }

 private:
  LockedStorage frame_;
  bool enabled_;
};

// `new_telemetry_storage`: the store with its flag read from the environment.
std::shared_ptr<DbTelemetryStore> new_telemetry_storage(db::DbPool pool);

}  // namespace kivo::cli
