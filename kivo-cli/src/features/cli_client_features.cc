/*
 * Builds the set of local services the core library works with and hands them out through one
 * object. The start-up opens the database first, getting the key through callbacks that the
 * opening calls, and then builds the storages over that one pool. Copies of the features object
 * share their components through pointers, so a user id or session id recorded through one copy is
 * seen through the others. The per-user storages are bound separately, by `init_user_storages`.
 * The session id recorded for the run later decides what `clear_local_data` removes.
 */
#include "features/cli_client_features.h"

#include "base/blocking.h"
#include "base/process.h"
#include "base/session_dir.h"
#include "features/local_data.h"
#include "storage/database_lock.h"

namespace kivo::cli {

// Nothing here suspends; the caller gets a shared owner, so the storage outlives the bundle if it
// is still in use. The member is read only once the coroutine is awaited, so the bundle must live
// until then.
boost::asio::awaitable<std::shared_ptr<ShareKeyStorage>> CliDataStorage::get_share_key_storage() {
  co_return share_keys_;
}
boost::asio::awaitable<std::shared_ptr<FolderKeyStorage>> CliDataStorage::get_folder_key_storage() {
  co_return folder_keys_;
}
boost::asio::awaitable<std::shared_ptr<CoreEventStorage>> CliDataStorage::get_core_event_storage() {
  co_return core_events_;
}
boost::asio::awaitable<std::shared_ptr<OrganizationPolicyStorage>> CliDataStorage::get_organization_policy_storage() {
  co_return organization_policy_;
}

boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> CliClientFeatures::local_key_provider() {
  co_return c_.local_key_provider;
}
boost::asio::awaitable<std::shared_ptr<fs::FileSystem>> CliClientFeatures::file_system() { co_return c_.file_system; }
boost::asio::awaitable<std::shared_ptr<TelemetryStore>> CliClientFeatures::telemetry_store() {
  co_return c_.telemetry_store;
}
boost::asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> CliClientFeatures::data_storage() {
  co_return std::shared_ptr<DataStorage>(c_.data_storage);
}
// Finding the session gone counts as success, and `run_session_removed_meanwhile` is how the rest
// of the program tells it from a removal done here.
boost::asio::awaitable<base::Result<void>> CliClientFeatures::clear_local_data() {
  // A logout of another process ended the session and removes it: the
  // command ends as one whose session a logout removed.
  auto looking = session_file_gone(c_.file_system->root());
  if (co_await std::move(looking)) {
    // The mutex is taken only after the await has finished and no suspension follows: a
    // `std::mutex` must be unlocked by the thread that locked it, and a coroutine may resume on
    // another.
    std::lock_guard guard(c_.run_session->lock);
    c_.run_session->removed_meanwhile = true;
    co_return base::Result<void>{};
  }
  // What a login stored since the service ended this run's session stays.
  auto removal = remove_ended_session(c_.file_system->root(), c_.local_key_provider, run_session_uid(*this));
  // The recorded id may be empty when no session was set for the run; it is passed on as it is.
  auto removed = co_await std::move(removal);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return base::Result<void>{};
}

boost::asio::awaitable<base::Result<std::shared_ptr<CliClientFeatures>>> new_cli_client_features(
    std::string session_dir, std::shared_ptr<LocalKeyProvider> provider, std::size_t db_connections, bool may_create) {
  // The key is read (never made) only once the database is known to be
  // there, and made only under the lock that makes the database: a key made
  // now is the one the database is made with, whatever other commands of the
  // session do at the same time.
  auto key_failure = std::make_shared<std::optional<base::Error>>();
  // The callbacks own copies of what they capture, so they stay valid after `keying` is moved
  // away. They share `key_failure`, which carries a provider's own error past the opening.
  db::DatabaseKeying keying{
      .read_key = [provider, key_failure]() -> boost::asio::awaitable<base::Result<std::optional<base::SecretBytes>>> {
        auto reading = provider->read_key();
        auto key = co_await std::move(reading);
        // An empty optional is passed on as success: it says that there is no key yet, as
        // `FsKeyProvider` does for a missing key file.
        if (key) co_return std::move(*key);
        *key_failure = std::move(key.error());
        co_return base::fail("Failed to get encryption key for database");
      },
      .key = [provider, key_failure]() -> boost::asio::awaitable<base::Result<base::SecretBytes>> {
        auto key = co_await provider->get_key();
        if (key) co_return std::move(*key);
        *key_failure = std::move(key.error());
        co_return base::fail("Failed to get encryption key for database");
      },
      .lock = [session_dir]() -> boost::asio::awaitable<base::Result<std::shared_ptr<void>>> {
        // The session directory held anew when the one held went (a logout
        // of another process removed it).
        auto holding = base::run_blocking([session_dir] { return base::hold_session_dir(session_dir); });
        if (auto held = co_await std::move(holding); !held) {
          co_return std::unexpected(std::move(held.error()).context("Failed to create base directory"));
        }
        auto locking = lock_database(session_dir);
        auto taken = co_await std::move(locking);
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        // No lock without an error is passed on as a null pointer, distinct from a failure.
        if (!*taken) co_return std::shared_ptr<void>();
        // Although the pointer's type is erased, it still destroys the guard as a
        // `SessionLockGuard`, when its last copy goes.
        co_return std::make_shared<SessionLockGuard>(std::move(**taken));
      },
      .may_create = may_create,
  };
  auto opening = db::open_database(session_dir, std::move(keying), db_connections);
  auto pool = co_await std::move(opening);
  // Tested before the general failure, so that an unreadable key file is reported as a key error
  // around its real cause, not as a database error around the callback's short text. A missing
  // database that may not be made leaves `key_failure` empty and falls through to the next test.
  if (!pool && *key_failure) {
    co_return std::unexpected(std::move(**key_failure).context("Failed to get encryption key for database"));
  }
  if (!pool) co_return std::unexpected(std::move(pool.error()).context("Failed to initialize database"));

  CliClientFeatures::Components c;
  c.db_pool = std::make_shared<db::DbPool>(*pool);
  c.share_key_storage = std::make_shared<DbShareKeyStorage>(*pool);
  c.folder_key_storage = std::make_shared<DbFolderKeyStorage>(*pool);
  c.core_event_storage = std::make_shared<DbCoreEventStorage>(*pool);
  c.organization_policy_frame = std::make_shared<LockedStorage>(*pool);
  c.organization_policy_storage = std::make_shared<DbOrganizationPolicyStorage>(c.organization_policy_frame);
  // The bundle holds the same storage objects as the fields above, so binding those to a user also
  // binds what the core gets from `data_storage`.
  c.data_storage = std::make_shared<CliDataStorage>(c.share_key_storage, c.folder_key_storage, c.core_event_storage,
                                                    c.organization_policy_storage);
  c.file_system = std::make_shared<fs::RealFileSystem>(session_dir);
  c.telemetry_store = new_telemetry_storage(*pool);
  // Unlike `run_session`, this cell has no default, and `current_user_id` dereferences it
  // unchecked.
  c.current_user_id = std::make_shared<CliClientFeatures::Components::UserCell>();
  c.local_key_provider = std::move(provider);
  co_return std::make_shared<CliClientFeatures>(std::move(c));
}

base::Result<CliClientFeatures> cli_client_features(const std::shared_ptr<ClientFeatures>& features) {
  // A null handle also ends in this error, as a `dynamic_cast` of a null pointer gives null.
  const auto* cli = dynamic_cast<const CliClientFeatures*>(features.get());
  if (cli == nullptr) return base::fail("Failed to downcast ClientFeatures to CliClientFeatures");
  return CliClientFeatures(cli->components());
}

// Constness of the features stops at the shared pointer, so the cell can be written through a
// const reference. An empty `uid` clears the record.
void set_run_session_uid(const CliClientFeatures& features, std::optional<std::string> uid) {
  auto& cell = *features.components().run_session;
  std::lock_guard guard(cell.lock);
  cell.uid = std::move(uid);
}

// Returns a copy made while the lock is held, so a later write cannot change it.
std::optional<std::string> run_session_uid(const CliClientFeatures& features) {
  auto& cell = *features.components().run_session;
  std::lock_guard guard(cell.lock);
  return cell.uid;
}

bool run_session_removed_meanwhile(const CliClientFeatures& features) {
  auto& cell = *features.components().run_session;
  std::lock_guard guard(cell.lock);
  return cell.removed_meanwhile;
}

boost::asio::awaitable<std::optional<std::string>> current_user_id(const CliClientFeatures& features) {
  auto& cell = *features.components().current_user_id;
  auto guard = co_await cell.lock.read();
  co_return cell.user_id;
}

// The bindings are made one after another, not as one step: until this has finished, some storages
// may still have the previous user. Await it fully before using them.
boost::asio::awaitable<void> init_user_storages(const CliClientFeatures& features, std::optional<std::string> user_id) {
  const auto& c = features.components();
  {
    // The inner scope releases the write lock before the storages are awaited, so readers of the
    // current user don't wait for them.
    auto guard = co_await c.current_user_id->lock.write();
    c.current_user_id->user_id = user_id;
  }
  co_await c.telemetry_store->set_user_id(user_id);
  co_await c.share_key_storage->set_user_id(user_id);
  co_await c.folder_key_storage->set_user_id(user_id);
  co_await c.core_event_storage->set_user_id(user_id);
  // The policy storage takes its user from this frame, so the frame is bound in its place.
  co_await c.organization_policy_frame->set_user_id(user_id);
}

}  // namespace kivo::cli
