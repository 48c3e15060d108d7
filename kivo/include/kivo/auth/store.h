// The session store: the program's one login, shared by every part of the
// process and, through the encrypted session file, by every process that
// uses the same session directory.
//
// The file is the `SerializedStore` JSON sealed as one symmetric blob with
// the local key and no associated data. Readers take the file's lock shared
// and re-read the file (parsing it only when its bytes changed); writers take
// it exclusive, re-read the file, keep what this process changed itself
// (tracked by change generations), take the rest from the file, and replace
// the whole file. Persists are counted, so that a burst of changes is written
// once; failures to take the lock are logged and the operation goes on.
//
// A login holds its writes back (`hold_session_writes`) from before the
// service makes its session (a token login from the moment it has its
// token, before its first request; a web login once the browser approved)
// until every file that session needs is stored: meanwhile the process
// keeps its changes in memory and writes none of them, and the login ends
// the hold with its one write or abandons what it held.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/encoding.h"
#include "base/result.h"
#include "base/sync.h"
#include "kivo/auth/runtime_adapter.h"
#include "kivo/host/local_key_provider.h"
#include "kivo/host/session_storage.h"
#include "kivo/session/session_file.h"
#include "tavik/cookie_store/persister.h"
#include "tavik/env/env.h"

namespace kivo::auth {

// What this process last knew of the session file.
struct FileContent {
  enum class Kind { NeverSeen, Absent, Bytes } kind = Kind::NeverSeen;
  base::Bytes bytes;
  bool same_as(const std::optional<base::Bytes>& read) const;
};

struct LockDelaySlot {
  std::optional<std::uint32_t> value;
  std::uint64_t change_generation = 0;
  std::uint64_t written_generation = 0;
};

struct VersionState {
  FileContent last_file;
  std::uint64_t change_generation = 0;
  std::uint64_t written_generation = 0;
};

// The parts of the store that every copy of its state shares.
struct SessionStoreParts {
  // The session and its account type: one slot, read and replaced together
  // (a reload never pairs another process's session with this one's type).
  std::mutex session_mutex;
  std::optional<tavik::Auth> session;  // empty: no session
  AccountType account_type = AccountType::User;
  std::shared_mutex lock_delay_mutex;
  LockDelaySlot lock_delay;
  std::shared_mutex cookie_mutex;
  std::vector<tavik::StoredCookie> cookies;
  std::mutex version_mutex;
  VersionState version;

  std::shared_ptr<SessionStorage> storage;
  std::shared_ptr<LocalKeyProvider> key_provider;
  std::shared_ptr<SessionLock> session_lock;  // none: not shared between processes
  std::shared_ptr<TaskSpawner> spawner;
  std::atomic<std::uint64_t> persist_requests{0};
  std::atomic<std::uint64_t> persisted_requests{0};
  base::AsyncMutex persist_mutex;
  // Set by `hold_session_writes`: the session file is neither written nor
  // read nor locked by this process, and persist requests stay pending.
  std::atomic<bool> writes_held{false};
};

// A copy of the store: the plain field by value, every other part shared.
struct SessionStoreState {
  tavik::Env env;
  std::shared_ptr<SessionStoreParts> parts;
};

// The shared store: the state under an in-process read-write lock, held only
// for copies and for changes of a plain field.
class SharedSessionStore {
 public:
  explicit SharedSessionStore(SessionStoreState state) : state_(std::move(state)) {}
  SessionStoreState copy() const {
    std::shared_lock lock(mutex_);
    return state_;
  }
  // Changes the session slot's account type as a writer of this process (see
  // `change_stored_session`); the same type again changes nothing.
  void set_account_type(AccountType type);
  void set_env(tavik::Env env) {
    std::unique_lock lock(mutex_);
    state_.env = std::move(env);
  }
  // The held mutex, for `store_cookie_snapshot`.
  std::shared_mutex& mutex() const { return mutex_; }

 private:
  mutable std::shared_mutex mutex_;
  SessionStoreState state_;
};

// Fires when its task ends or is dropped without having run.
class CompletionHandle {
 public:
  struct Signal;
  CompletionHandle();
  boost::asio::awaitable<void> wait();
  // The signalling end; destroying it fires the handle.
  std::shared_ptr<Signal> signal() const { return signal_; }

 private:
  std::shared_ptr<base::AsyncSemaphore> done_;
  std::shared_ptr<Signal> signal_;
};

using StorageLockHold = std::shared_ptr<std::optional<SessionLockGuard>>;

// A new, empty store over the storage and its lock.
std::shared_ptr<SharedSessionStore> new_session_store(tavik::Env env, std::shared_ptr<SessionStorage> storage,
                                                      std::shared_ptr<LocalKeyProvider> key_provider,
                                                      std::shared_ptr<TaskSpawner> spawner);
// Fills a new store with a loaded record (session, lock delay, cookies,
// account type); the environment stays the store's.
void fill_session_store(SharedSessionStore& store, SerializedStore record);

boost::asio::awaitable<base::Result<std::optional<SerializedStore>>> load_session_store(
    std::shared_ptr<SessionStorage> storage, std::shared_ptr<LocalKeyProvider> key_provider);
// Decrypts and parses the session file's content with the local key, read
// and never made: with the key gone (a logout of another process removed the
// session meanwhile) it fails with an error for which `is_session_removed`
// is true.
boost::asio::awaitable<base::Result<SerializedStore>> read_serialized_store(std::span<const std::uint8_t> content,
                                                                            LocalKeyProvider& key_provider);
// Whether `error` says that the session's local key is gone: a logout of
// another process removed the session while this one read or wrote it.
bool is_session_removed(const base::Error& error);

boost::asio::awaitable<std::optional<SessionLockGuard>> lock_session_storage(const SessionStoreState& state);
// `reload_session_store` under the file's lock, shared.
boost::asio::awaitable<void> refresh_session_store(const SessionStoreState& state);
// Takes the file's record whole when it changed: the session with its
// account type (unless this process changed the slot and has not written
// it), the lock delay (unless changed here and not written) and the cookies
// (unless a write of this process is due). A file that cannot be read
// leaves everything as it was.
boost::asio::awaitable<void> reload_session_store(const SessionStoreState& state);
// Encrypts the store's record with the local key, read and never made, and
// writes it; with the key gone, nothing is written and it fails with an
// error for which `is_session_removed` is true.
boost::asio::awaitable<base::Result<void>> write_session_store(const SessionStoreState& state);
boost::asio::awaitable<base::Result<void>> flush_session_store(const SessionStoreState& state);
boost::asio::awaitable<base::Result<void>> save_session_store(const SessionStoreState& state);
CompletionHandle schedule_session_persist(const SessionStoreState& state, StorageLockHold hold);
void schedule_locked_session_persist(const SessionStoreState& state);

// A login's hold on the session file. From `hold_session_writes` on, every
// change of this process (the session slot, the account type, the lock
// delay, the cookies) stays in memory: writes, flushes and scheduled
// persists write nothing and succeed (their requests stay pending), reloads
// keep the slot as it is, and the file's lock is not taken, so the requests
// of the login's last steps use the session it holds. Another process never
// sees the session until the login ends the hold:
// - `release_session_writes` writes the store once, under the file's lock,
//   as `save_session_store` does, still holding against every other writer
//   of this process, and lifts the hold once the write succeeded; a write
//   that failed leaves the session held (its requests pending) and gives
//   the write's error, for the login to abandon what it held;
// - `abandon_held_session` drops what was held: the pending requests count
//   as written and the hold stays for the rest of the process, so that
//   nothing of the abandoned session (a later change, the write at exit) is
//   ever written. It gives whether there was a hold to abandon: false, with
//   nothing changed, when none began or the release wrote the session.
void hold_session_writes(const SessionStoreState& state);
bool session_writes_held(const SessionStoreState& state);
boost::asio::awaitable<base::Result<void>> release_session_writes(const SessionStoreState& state);
boost::asio::awaitable<bool> abandon_held_session(const SessionStoreState& state);

std::optional<std::uint32_t> session_lock_delay(const SessionStoreState& state);
void set_session_lock_delay(const SessionStoreState& state, std::optional<std::uint32_t> seconds);

// The session slot: a copy of its record (none when empty).
std::optional<tavik::Auth> stored_session(const SessionStoreState& state);
// The session slot's account type.
AccountType stored_account_type(const SessionStoreState& state);

// The session slot as one read: the session with its account type, its user
// and whether it carries the scope "kivo", never parts of two records.
struct SessionSlotView {
  std::optional<tavik::Auth> session;  // empty: no session
  AccountType account_type = AccountType::User;
  std::optional<std::string> user_id;
  bool has_kivo_scope = false;
};
SessionSlotView view_stored_session(const SessionStoreState& state);
// Changes the session slot as a writer of this process (a new change
// generation); `Auth::None` and none empty it. Gives the previous record.
std::optional<tavik::Auth> change_stored_session(const SessionStoreState& state, std::optional<tavik::Auth> auth);

// The user id of the stored session (a user's session or a token's), or
// "Invalid current session: Does not have a UserID".
base::Result<std::string> current_session_user_id(const SharedSessionStore& store);
// Whether the stored session's access tokens carry the scope "kivo" (without
// tokens or a scope list: no).
bool session_has_kivo_scope(const SessionStoreState& state);
// The same of one session record (none: no).
bool carries_kivo_scope(const std::optional<tavik::Auth>& session);

// Where the API client's cookie persister hands its snapshots.
class CookieSink final : public tavik::CookiePersister {
 public:
  explicit CookieSink(std::shared_ptr<SharedSessionStore> store) : store_(std::move(store)) {}
  std::vector<tavik::StoredCookie> load_cookies() override;
  void store_cookies(std::vector<tavik::StoredCookie> snapshot) override;

 private:
  friend void store_cookie_snapshot(CookieSink& sink, std::vector<tavik::StoredCookie> list);
  std::shared_ptr<SharedSessionStore> store_;
  std::mutex mutex_;
  std::optional<std::vector<tavik::StoredCookie>> last_;
};

void store_cookie_snapshot(CookieSink& sink, std::vector<tavik::StoredCookie> list);

}  // namespace kivo::auth
