// The program's implementation of the client features: the local services
// that the core library reaches through one handle, built once at start-up.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sync.h"
#include "cli/command_tree.h"  // experimental_commands_hidden
#include "kivo-db/db.h"
#include "kivo-fs/file_system.h"
#include "kivo/host/client_features.h"
#include "storage/organization_policy_storage.h"
#include "storage/user_storages.h"

namespace kivo::cli {

// The bundle of the four database-backed storages.
class CliDataStorage final : public DataStorage {
 public:
  CliDataStorage(std::shared_ptr<ShareKeyStorage> share_keys, std::shared_ptr<FolderKeyStorage> folder_keys,
                 std::shared_ptr<CoreEventStorage> core_events,
                 std::shared_ptr<OrganizationPolicyStorage> organization_policy)
      : share_keys_(std::move(share_keys)),
        folder_keys_(std::move(folder_keys)),
        core_events_(std::move(core_events)),
        organization_policy_(std::move(organization_policy)) {}

  boost::asio::awaitable<std::shared_ptr<ShareKeyStorage>> get_share_key_storage() override;
  boost::asio::awaitable<std::shared_ptr<FolderKeyStorage>> get_folder_key_storage() override;
  boost::asio::awaitable<std::shared_ptr<CoreEventStorage>> get_core_event_storage() override;
  boost::asio::awaitable<std::shared_ptr<OrganizationPolicyStorage>> get_organization_policy_storage() override;

 private:
  std::shared_ptr<ShareKeyStorage> share_keys_;
  std::shared_ptr<FolderKeyStorage> folder_keys_;
  std::shared_ptr<CoreEventStorage> core_events_;
  std::shared_ptr<OrganizationPolicyStorage> organization_policy_;
};

class CliClientFeatures final : public ClientFeatures {
 public:
  // The components; copies share them.
  struct Components {
    std::shared_ptr<fs::RealFileSystem> file_system;
    std::shared_ptr<LocalKeyProvider> local_key_provider;
    std::shared_ptr<DbTelemetryStore> telemetry_store;
    std::shared_ptr<CliDataStorage> data_storage;
    std::shared_ptr<DbShareKeyStorage> share_key_storage;
    std::shared_ptr<DbFolderKeyStorage> folder_key_storage;
    std::shared_ptr<DbCoreEventStorage> core_event_storage;
    // The organization-policy storage and the frame it reads its user from.
    std::shared_ptr<DbOrganizationPolicyStorage> organization_policy_storage;
    std::shared_ptr<LockedStorage> organization_policy_frame;
    struct UserCell {
      base::AsyncRwLock lock;
      std::optional<std::string> user_id;
    };
    std::shared_ptr<UserCell> current_user_id;
    std::shared_ptr<db::DbPool> db_pool;
    // The id on the service of the session the run's command goes with, once
    // the session gate let it through: what the removal after the service
    // ended the session looks for. `removed_meanwhile`: that removal found
    // the session file gone already (a logout of another process removed the
    // session while the command ran).
    struct SessionCell {
      std::mutex lock;
      std::optional<std::string> uid;
      bool removed_meanwhile = false;
    };
    std::shared_ptr<SessionCell> run_session = std::make_shared<SessionCell>();
  };

  explicit CliClientFeatures(Components components) : c_(std::move(components)) {}

  boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> local_key_provider() override;
  boost::asio::awaitable<std::shared_ptr<fs::FileSystem>> file_system() override;
  boost::asio::awaitable<std::shared_ptr<TelemetryStore>> telemetry_store() override;
  boost::asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> data_storage() override;
  boost::asio::awaitable<base::Result<void>> clear_local_data() override;

  const Components& components() const { return c_; }
  const db::DbPool& db_pool() const { return *c_.db_pool; }

 private:
  Components c_;
};

// Obtains the key, opens the database with its migrations (a pool of at
// most `db_connections`) and builds the storages. Errors: "Failed to get
// encryption key for database" or "Failed to initialize database" around the
// cause. With `may_create` false a missing database is not made, nor its
// key: the opening fails with an error that `db::is_database_missing` takes.
boost::asio::awaitable<base::Result<std::shared_ptr<CliClientFeatures>>> new_cli_client_features(
    std::string session_dir, std::shared_ptr<LocalKeyProvider> provider,
    std::size_t db_connections = db::default_pool_size(), bool may_create = true);

// A copy sharing every component, or "Failed to downcast ClientFeatures to
// CliClientFeatures" for another implementation.
base::Result<CliClientFeatures> cli_client_features(const std::shared_ptr<ClientFeatures>& features);

boost::asio::awaitable<std::optional<std::string>> current_user_id(const CliClientFeatures& features);

// Records `uid` as the id of the session the run's command goes with, and
// gives it back.
void set_run_session_uid(const CliClientFeatures& features, std::optional<std::string> uid);
std::optional<std::string> run_session_uid(const CliClientFeatures& features);
// Whether the removal after the service ended the session found that a
// logout of another process had removed it first.
bool run_session_removed_meanwhile(const CliClientFeatures& features);

// Binds the program and every per-user storage to `user_id` (or unbinds).
boost::asio::awaitable<void> init_user_storages(const CliClientFeatures& features, std::optional<std::string> user_id);

}  // namespace kivo::cli
