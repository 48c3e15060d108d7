#include "storage/session_files.h"

#include <atomic>
#include <iterator>
#include <string>
#include <vector>

#include "base/temp_name.h"
#include "kivo-db/db.h"
#include "kivo-fs/atomic_file.h"
#include "kivo/auth/client_builder.h"
#include "kivo/auth/whole_session.h"
#include "storage/session_storage.h"

namespace kivo::cli {

namespace {

std::atomic<unsigned long> g_key_temp_counter{0};

}  // namespace

std::string new_local_key_temp_name() {
  return base::numbered_temp_name(kLocalKeyTempPrefix, g_key_temp_counter.fetch_add(1));
}

bool is_local_key_temp_name(std::string_view name) { return base::is_numbered_temp_name(kLocalKeyTempPrefix, name); }

std::span<const base::OwnName> own_session_names() {
  // The database library's files beside the database: its journal, and the
  // write-ahead log with its shared memory. They go before the database: a
  // journal left beside a database made anew would be played into it.
  static const std::string journal = std::string(db::kDatabaseFileName) + "-journal";
  static const std::string wal = std::string(db::kDatabaseFileName) + "-wal";
  static const std::string shm = std::string(db::kDatabaseFileName) + "-shm";
  static const std::string session_lock = lock_file_path(std::string(auth::kSessionFileName));
  static const base::OwnName first[] = {
      {auth::kSessionFileName},
      {kSessionTempPrefix, is_session_temp_name},
      {journal},
      {wal},
      {shm},
      {db::kDatabaseFileName},
      {session_lock},
      {kLoginWritesLockFileName},
      {kKeyringLockFileName},
      {kLastUpdateCheckFile},
      {kUpdateTrackFileName},
      {fs::kAtomicTempPrefix, fs::is_atomic_temp_name},
  };
  static const base::OwnName last[] = {
      {kLocalKeyTempPrefix, is_local_key_temp_name, true},
      {kLocalKeyFileName, nullptr, true},
      // The locks the removal holds while it removes, the outer one last:
      // each goes only once everything before it went.
      {kDatabaseLockFileName, nullptr, true},
      {kLoginLockFileName, nullptr, true},
  };
  static_assert(std::size(last) > kRemovalHeldLocks);
  static const std::vector<base::OwnName> names = [] {
    std::vector<base::OwnName> all(std::begin(first), std::end(first));
    // The key files of a login's session, before the local key that opens
    // them.
    for (std::string_view name : auth::login_key_files()) all.push_back({name, nullptr, true});
    all.insert(all.end(), std::begin(last), std::end(last));
    return all;
  }();
  return names;
}

}  // namespace kivo::cli
