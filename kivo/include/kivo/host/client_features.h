// The program's local services as the core library sees them: the local key,
// the account key cryptography, the file system, the OpenPGP provider, the
// telemetry store, the database-backed storages and the clearing of local
// data.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"

namespace kivo {

namespace fs {
class FileSystem;
}  // namespace fs

namespace pgp {
class AccountCrypto;
class PgpProvider;
}  // namespace pgp

class DataStorage;
class LocalKeyProvider;

// One usage event as the core library hands it on: its type and its
// dimensions.
class TelemetryEventSource {
 public:
  virtual ~TelemetryEventSource() = default;
  virtual std::string get_event_type() const = 0;
  virtual std::map<std::string, std::string> get_dimensions() const = 0;
};

class TelemetryStore {
 public:
  virtual ~TelemetryStore() = default;
  // Queues the event for sending; stores nothing when telemetry is off.
  virtual boost::asio::awaitable<base::Result<void>> record_telemetry_event(const TelemetryEventSource& event) = 0;
};

class ClientFeatures {
 public:
  virtual ~ClientFeatures() = default;
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<LocalKeyProvider>>> local_key_provider() = 0;
  // A handle to the stateless account key cryptography; by default this
  // library's own.
  virtual boost::asio::awaitable<std::shared_ptr<pgp::AccountCrypto>> account_crypto();
  virtual boost::asio::awaitable<std::shared_ptr<fs::FileSystem>> file_system() = 0;
  // A handle to the stateless OpenPGP provider; by default this library's own.
  virtual boost::asio::awaitable<std::shared_ptr<pgp::PgpProvider>> pgp_provider();
  virtual boost::asio::awaitable<std::shared_ptr<TelemetryStore>> telemetry_store() = 0;
  virtual boost::asio::awaitable<base::Result<std::shared_ptr<DataStorage>>> data_storage() = 0;
  // Removes the session directory with everything in it.
  virtual boost::asio::awaitable<base::Result<void>> clear_local_data() = 0;
};

}  // namespace kivo
