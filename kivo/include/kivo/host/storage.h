// The database-backed storages through which the core library keeps per-user
// state on the machine. Each is bound to the logged-in user by the program;
// while no user is bound, loads give nothing and saves are skipped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/host/key_records.h"

namespace kivo {

namespace api {
struct OrganizationInfo;
}  // namespace api

// The opened keys of one share, as they are written together with others.
struct ShareKeySet {
  std::string share_id;
  std::vector<ShareKey> keys;
};

class ShareKeyStorage {
 public:
  virtual ~ShareKeyStorage() = default;
  // Nothing when no user is bound or nothing is stored for the share; else the
  // share's keys in ascending key rotation.
  virtual boost::asio::awaitable<base::Result<std::optional<std::vector<ShareKey>>>> load_share_keys(
      std::string share_id) = 0;
  // Writes every set's keys in one transaction, in order; the first key that
  // fails ends the write with its error, and the keys before it stay
  // written. Takes the keys over; every record is wiped before the call
  // returns.
  virtual boost::asio::awaitable<base::Result<void>> save_share_key_sets(std::vector<ShareKeySet> sets) = 0;

  // One share's keys: `save_share_key_sets` with that one set.
  boost::asio::awaitable<base::Result<void>> save_share_keys(std::string share_id, std::vector<ShareKey> keys) {
    std::vector<ShareKeySet> sets;
    sets.push_back(ShareKeySet{std::move(share_id), std::move(keys)});
    co_return co_await save_share_key_sets(std::move(sets));
  }
};

class FolderKeyStorage {
 public:
  virtual ~FolderKeyStorage() = default;
  virtual boost::asio::awaitable<base::Result<std::optional<std::vector<FolderKey>>>> load_folder_keys(
      std::string share_id, std::string folder_id) = 0;
  virtual boost::asio::awaitable<base::Result<void>> save_folder_keys(std::string share_id, std::string folder_id,
                                                                      std::vector<FolderKey> keys) = 0;
};

// The stored position in the account's core event stream.
struct StoredCursor {
  std::string event_id;
  std::int64_t updated_at;  // Unix seconds
};

class CoreEventStorage {
 public:
  virtual ~CoreEventStorage() = default;
  virtual boost::asio::awaitable<base::Result<std::optional<StoredCursor>>> get_cursor() = 0;
  virtual boost::asio::awaitable<base::Result<void>> set_cursor(std::string event_id) = 0;
};

// The last organization record of the service, reused while under an hour old.
class OrganizationPolicyStorage {
 public:
  virtual ~OrganizationPolicyStorage() = default;
  // Absent when no user is bound, nothing is stored or the record is 3600
  // seconds old or older.
  virtual boost::asio::awaitable<base::Result<std::optional<api::OrganizationInfo>>> get_policy() = 0;
  virtual boost::asio::awaitable<base::Result<void>> store_policy(const api::OrganizationInfo& info) = 0;
};

// The bundle of the four storages; each accessor returns the same object on
// every call.
class DataStorage {
 public:
  virtual ~DataStorage() = default;
  virtual boost::asio::awaitable<std::shared_ptr<ShareKeyStorage>> get_share_key_storage() = 0;
  virtual boost::asio::awaitable<std::shared_ptr<FolderKeyStorage>> get_folder_key_storage() = 0;
  virtual boost::asio::awaitable<std::shared_ptr<CoreEventStorage>> get_core_event_storage() = 0;
  virtual boost::asio::awaitable<std::shared_ptr<OrganizationPolicyStorage>> get_organization_policy_storage() = 0;
};

}  // namespace kivo
