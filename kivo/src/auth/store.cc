#include "kivo/auth/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "base/error_text.h"
#include "base/log.h"
#include "base/os_error.h"
#include "kivo/auth/environment.h"
#include "kivo/crypto/symmetric.h"

namespace kivo::auth {

namespace {

constexpr const char* kTarget = "kivo::auth::store";
constexpr const char* kLockFailed = "Could not lock the session storage, continuing without the lock: {}";

bool unwritten(const VersionState& v) { return v.change_generation != v.written_generation; }

// Whether `error` says that the session's files went while this process used
// them: the local key gone, or the session directory with its lock file gone
// (a logout of another process removed the session). Only logged for
// debugging then: the command ends as one without a session.
bool session_files_gone(const base::Error& error) {
  if (is_local_key_gone(error)) return true;
  const auto* os = error.find<base::OsError>();
  return os != nullptr && os->code == ENOENT;
}

// A failure to take the session file's lock: an error, unless the session's
// files went.
void log_lock_failure(const base::Error& error) {
  if (session_files_gone(error)) {
    LOG_DEBUG(kTarget, kLockFailed, base::format_with_causes(error));
  } else {
    LOG_ERROR(kTarget, kLockFailed, base::format_with_causes(error));
  }
}

// A reload that could not read the file: a warning, unless the session's
// files went.
void log_reload_failure(const base::Error& error) {
  if (session_files_gone(error)) {
    LOG_DEBUG(kTarget, "Could not reload the session, using the one in memory: {}", base::format_with_causes(error));
  } else {
    LOG_WARN(kTarget, "Could not reload the session, using the one in memory: {}", base::format_with_causes(error));
  }
}

// An absent `auth` and `Auth::None` both mean "no session".
std::optional<tavik::Auth> session_of(std::optional<tavik::Auth> auth) {
  if (auth && auth->is_none()) return std::nullopt;
  return auth;
}

// The file as `load_session_store` reads it: absent, or its record.
struct FileRead {
  bool absent = false;
  std::optional<SerializedStore> record;
  std::optional<base::Bytes> content;
};

}  // namespace

bool FileContent::same_as(const std::optional<base::Bytes>& read) const {
  switch (kind) {
    case Kind::NeverSeen: return false;
    case Kind::Absent: return !read.has_value();
    case Kind::Bytes: return read.has_value() && *read == bytes;
  }
  return false;
}

struct CompletionHandle::Signal {
  explicit Signal(std::shared_ptr<base::AsyncSemaphore> d) : done(std::move(d)) {}
  // Only the one signalling end may fire: a copy would fire on its own destruction.
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal() { done->release(); }
  std::shared_ptr<base::AsyncSemaphore> done;
};

CompletionHandle::CompletionHandle()
    : done_(std::make_shared<base::AsyncSemaphore>(0)), signal_(std::make_shared<Signal>(done_)) {}

boost::asio::awaitable<void> CompletionHandle::wait() {
  auto done = done_;
  signal_.reset();  // only the task keeps the signalling end
  auto permit = co_await done->acquire();
  permit.unlock();
  done->release();  // later waiters pass too
}

std::shared_ptr<SharedSessionStore> new_session_store(tavik::Env env, std::shared_ptr<SessionStorage> storage,
                                                      std::shared_ptr<LocalKeyProvider> key_provider,
                                                      std::shared_ptr<TaskSpawner> spawner) {
  auto parts = std::make_shared<SessionStoreParts>();
  parts->session_lock = storage ? storage->session_lock() : nullptr;
  parts->storage = std::move(storage);
  parts->key_provider = std::move(key_provider);
  parts->spawner = std::move(spawner);
  return std::make_shared<SharedSessionStore>(SessionStoreState{std::move(env), std::move(parts)});
}

void SharedSessionStore::set_account_type(AccountType type) {
  SessionStoreState state = copy();
  SessionStoreParts& p = *state.parts;
  std::lock_guard version(p.version_mutex);
  std::lock_guard slot(p.session_mutex);
  if (p.account_type == type) return;
  ++p.version.change_generation;
  p.account_type = type;
}

void fill_session_store(SharedSessionStore& store, SerializedStore record) {
  SessionStoreState s = store.copy();
  {
    std::lock_guard lock(s.parts->session_mutex);
    s.parts->session = session_of(std::move(record.auth));
    s.parts->account_type = record.account_type;
  }
  {
    std::unique_lock lock(s.parts->lock_delay_mutex);
    s.parts->lock_delay.value = record.session_lock_after_seconds;
  }
  std::unique_lock lock(s.parts->cookie_mutex);
  s.parts->cookies = std::move(record.cookies);
}

bool is_session_removed(const base::Error& error) { return is_local_key_gone(error); }

boost::asio::awaitable<base::Result<SerializedStore>> read_serialized_store(std::span<const std::uint8_t> content,
                                                                            LocalKeyProvider& key_provider) {
  // Read, never made: a key made now would belong to no session.
  auto reading = key_provider.read_key();
  auto key = co_await std::move(reading);
  if (!key) co_return base::fail("Error getting local key: " + base::format_with_causes(key.error()));
  if (!*key) co_return base::fail(local_key_gone());
  auto plain = decrypt_symmetric(content, (*key)->span(), EncryptionTagKind::None);
  if (!plain) co_return base::fail("Error decrypting session: " + plain.error().message());
  auto record = deserialize_serialized_store(plain->span());
  if (!record) co_return base::fail("Error deserializing json: " + record.error().message());
  co_return std::move(*record);
}

namespace {

boost::asio::awaitable<base::Result<FileRead>> read_file(std::shared_ptr<SessionStorage> storage,
                                                         std::shared_ptr<LocalKeyProvider> key_provider) {
  auto content = co_await storage->read_session_file();
  if (!content) {
    co_return base::fail("Error loading from storage: " + base::format_with_causes(content.error()));
  }
  FileRead out;
  if (!*content) {
    out.absent = true;
    co_return out;
  }
  auto record = co_await read_serialized_store(**content, *key_provider);
  // The content holds no secret in the clear, but is wiped like one.
  std::fill(content->value().begin(), content->value().end(), 0);
  if (!record) co_return std::unexpected(std::move(record.error()));
  out.record = std::move(*record);
  co_return out;
}

}  // namespace

boost::asio::awaitable<base::Result<std::optional<SerializedStore>>> load_session_store(
    std::shared_ptr<SessionStorage> storage, std::shared_ptr<LocalKeyProvider> key_provider) {
  auto read = co_await read_file(std::move(storage), std::move(key_provider));
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(read->record);
}

namespace {

// The file's lock, exclusive; a failure to take it is logged and the
// operation goes on without it.
boost::asio::awaitable<std::optional<SessionLockGuard>> lock_file_exclusive(const SessionStoreState& state) {
  if (!state.parts->session_lock) co_return std::nullopt;
  auto guard = co_await state.parts->session_lock->lock_exclusive();
  if (!guard) {
    log_lock_failure(guard.error());
    co_return std::nullopt;
  }
  co_return std::move(*guard);
}

}  // namespace

boost::asio::awaitable<std::optional<SessionLockGuard>> lock_session_storage(const SessionStoreState& state) {
  // Held back, nothing touches the file: no lock is needed, and the directory
  // may be gone (a logout beside the login) without a word logged here.
  if (state.parts->writes_held.load()) co_return std::nullopt;
  co_return co_await lock_file_exclusive(state);
}

boost::asio::awaitable<void> refresh_session_store(const SessionStoreState& state) {
  if (!state.parts->session_lock || state.parts->writes_held.load()) co_return;
  std::optional<SessionLockGuard> guard;
  auto taken = co_await state.parts->session_lock->lock_shared();
  if (taken) {
    guard = std::move(*taken);
  } else {
    log_lock_failure(taken.error());
  }
  co_await reload_session_store(state);
}

boost::asio::awaitable<void> reload_session_store(const SessionStoreState& state) {
  SessionStoreParts& p = *state.parts;
  // A held session is the one in memory, whatever the file holds.
  if (!p.session_lock || p.writes_held.load()) co_return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(p.version_mutex);
    if (unwritten(p.version)) co_return;
    generation = p.version.change_generation;
  }
  auto content = co_await p.storage->read_session_file();
  if (!content) {
    log_reload_failure(content.error());
    co_return;
  }
  {
    std::lock_guard lock(p.version_mutex);
    if (p.version.last_file.same_as(*content)) co_return;
  }
  // An absent file is an empty record: no session, no lock delay, no cookies.
  SerializedStore record;
  if (*content) {
    auto read = co_await read_serialized_store(**content, *p.key_provider);
    if (!read) {
      log_reload_failure(read.error());
      co_return;
    }
    record = std::move(*read);
  }
  std::lock_guard lock(p.version_mutex);
  if (p.version.change_generation != generation) co_return;
  {
    std::lock_guard slot(p.session_mutex);
    p.session = session_of(std::move(record.auth));
    p.account_type = record.account_type;
  }
  {
    std::unique_lock delay(p.lock_delay_mutex);
    if (p.lock_delay.change_generation == p.lock_delay.written_generation) {
      p.lock_delay.value = record.session_lock_after_seconds;
    }
  }
  // The cookies have no change generation: a snapshot of this process's
  // waiting to be written keeps them.
  if (p.persist_requests.load() == p.persisted_requests.load()) {
    std::unique_lock cookies(p.cookie_mutex);
    p.cookies = std::move(record.cookies);
  }
  if (*content) {
    p.version.last_file = FileContent{FileContent::Kind::Bytes, std::move(**content)};
  } else {
    p.version.last_file = FileContent{FileContent::Kind::Absent, {}};
  }
}

namespace {

// The write itself, under the persist lock that the caller holds: the
// pending requests, with the file's record for what this process did not
// change, written once.
boost::asio::awaitable<base::Result<void>> write_under_persist_lock(const SessionStoreState& state) {
  SessionStoreParts& p = *state.parts;
  std::uint64_t target = p.persist_requests.load();
  if (p.persisted_requests.load() == target) co_return base::Result<void>{};

  std::optional<FileRead> file;
  auto read = co_await read_file(p.storage, p.key_provider);
  if (read) {
    file = std::move(*read);
  } else {
    LOG_DEBUG(kTarget, "[STORE] Could not read the stored session: {}", base::format_with_causes(read.error()));
  }

  std::optional<std::uint32_t> lock_delay;
  std::optional<std::uint64_t> delay_generation;
  {
    std::unique_lock lock(p.lock_delay_mutex);
    if (p.lock_delay.change_generation != p.lock_delay.written_generation) {
      delay_generation = p.lock_delay.change_generation;
    } else if (file && file->record) {
      p.lock_delay.value = file->record->session_lock_after_seconds;
    }
    lock_delay = p.lock_delay.value;
  }

  // The session goes with its account type: this process's own when it
  // changed the slot, the file's otherwise.
  std::optional<tavik::Auth> session;
  AccountType account_type = AccountType::User;
  std::optional<std::uint64_t> session_generation;
  {
    std::lock_guard version(p.version_mutex);
    std::lock_guard slot(p.session_mutex);
    if (unwritten(p.version)) {
      session_generation = p.version.change_generation;
    } else if (p.session_lock && file) {
      p.session = file->absent ? std::nullopt : session_of(std::move(file->record->auth));
      if (!file->absent) p.account_type = file->record->account_type;
    }
    session = p.session;
    account_type = p.account_type;
  }

  auto env = serialized_env_from_env(state.env);
  if (!env) co_return std::unexpected(std::move(env.error()));
  SerializedStore record;
  record.auth = std::move(session);
  record.env = std::move(*env);
  record.account_type = account_type;
  record.session_lock_after_seconds = lock_delay;
  {
    std::shared_lock lock(p.cookie_mutex);
    record.cookies = p.cookies;
  }
  LOG_DEBUG(kTarget, "[STORE] Storing session");
  base::SecretString json = serialize_serialized_store(record);
  // Read, never made: the key is made with the database, under its lock; one
  // missing now was removed with the session by a logout of another process,
  // and the record is written nowhere.
  auto reading = p.key_provider->read_key();
  auto key = co_await std::move(reading);
  if (!key) co_return base::fail(std::move(key.error()).context("Error getting local key"));
  if (!*key) co_return base::fail(local_key_gone());
  auto blob = encrypt_symmetric(json.bytes(), (*key)->span(), EncryptionTagKind::None);
  json = base::SecretString();
  if (!blob) co_return base::fail("Error encrypting session: " + blob.error().message());
  auto saved = co_await p.storage->write_session_file(*blob);
  if (!saved) co_return base::fail(std::move(saved.error()).context("Error saving session to storage"));

  if (delay_generation) {
    std::unique_lock lock(p.lock_delay_mutex);
    p.lock_delay.written_generation = std::max(p.lock_delay.written_generation, *delay_generation);
  }
  {
    std::lock_guard version(p.version_mutex);
    if (session_generation) {
      p.version.written_generation = std::max(p.version.written_generation, *session_generation);
    }
    if (!unwritten(p.version)) {
      p.version.last_file = FileContent{FileContent::Kind::Bytes, std::move(*blob)};
    } else {
      p.version.last_file = FileContent{};
    }
  }
  LOG_DEBUG(kTarget, "[STORE] Stored session");
  p.persisted_requests.store(target);
  co_return base::Result<void>{};
}

}  // namespace

boost::asio::awaitable<base::Result<void>> write_session_store(const SessionStoreState& state) {
  SessionStoreParts& p = *state.parts;
  auto persist = co_await p.persist_mutex.lock();
  // Held back: the request stays pending for the login's one write.
  if (p.writes_held.load()) co_return base::Result<void>{};
  co_return co_await write_under_persist_lock(state);
}

boost::asio::awaitable<base::Result<void>> flush_session_store(const SessionStoreState& state) {
  auto guard = co_await lock_session_storage(state);
  auto result = co_await write_session_store(state);
  guard.reset();
  co_return result;
}

boost::asio::awaitable<base::Result<void>> save_session_store(const SessionStoreState& state) {
  state.parts->persist_requests.fetch_add(1);
  co_return co_await flush_session_store(state);
}

namespace {

// A background write that failed: an error, unless the session's files
// went.
void log_persist_failure(const base::Error& error) {
  if (session_files_gone(error)) {
    LOG_DEBUG(kTarget, "Error serializing auth: {}", base::format_error_report(error));
  } else {
    LOG_ERROR(kTarget, "Error serializing auth: {}", base::format_error_report(error));
  }
}

boost::asio::awaitable<void> persist_task(SessionStoreState state, StorageLockHold hold,
                                          std::shared_ptr<CompletionHandle::Signal> signal) {
  auto result = co_await write_session_store(state);
  if (!result) log_persist_failure(result.error());
  hold.reset();
  signal.reset();
}

boost::asio::awaitable<void> locked_persist_task(SessionStoreState state) {
  auto result = co_await flush_session_store(state);
  if (!result) log_persist_failure(result.error());
}

void spawn_or_log(const SessionStoreState& state, boost::asio::awaitable<void> task) {
  auto spawned = state.parts->spawner->spawn(std::move(task));
  if (!spawned) LOG_ERROR(kTarget, "Failed to schedule session persist: {}", spawned.error().message());
}

}  // namespace

CompletionHandle schedule_session_persist(const SessionStoreState& state, StorageLockHold hold) {
  state.parts->persist_requests.fetch_add(1);
  CompletionHandle handle;
  spawn_or_log(state, persist_task(state, std::move(hold), handle.signal()));
  return handle;
}

void schedule_locked_session_persist(const SessionStoreState& state) {
  state.parts->persist_requests.fetch_add(1);
  spawn_or_log(state, locked_persist_task(state));
}

void hold_session_writes(const SessionStoreState& state) { state.parts->writes_held.store(true); }

bool session_writes_held(const SessionStoreState& state) { return state.parts->writes_held.load(); }

boost::asio::awaitable<base::Result<void>> release_session_writes(const SessionStoreState& state) {
  SessionStoreParts& p = *state.parts;
  p.persist_requests.fetch_add(1);
  // The file's lock, then the persist lock, in the order of every flush. The
  // hold stays while the store is written, so that no other write of this
  // process comes first, and goes only once the session is in the file: a
  // write that failed leaves the session held, for the login to abandon.
  auto guard = co_await lock_file_exclusive(state);
  auto persist = co_await p.persist_mutex.lock();
  auto written = co_await write_under_persist_lock(state);
  if (written) p.writes_held.store(false);
  co_return written;
}

boost::asio::awaitable<bool> abandon_held_session(const SessionStoreState& state) {
  SessionStoreParts& p = *state.parts;
  // Under the persist lock: the login's one write, under way, ends before
  // the look (and a session it wrote is the directory's), and no write
  // starts after the requests are dropped.
  auto persist = co_await p.persist_mutex.lock();
  if (!p.writes_held.load()) co_return false;
  p.persisted_requests.store(p.persist_requests.load());
  co_return true;
}

std::optional<std::uint32_t> session_lock_delay(const SessionStoreState& state) {
  std::shared_lock lock(state.parts->lock_delay_mutex);
  return state.parts->lock_delay.value;
}

void set_session_lock_delay(const SessionStoreState& state, std::optional<std::uint32_t> seconds) {
  {
    std::unique_lock lock(state.parts->lock_delay_mutex);
    state.parts->lock_delay.value = seconds;
    ++state.parts->lock_delay.change_generation;
  }
  schedule_locked_session_persist(state);
}

std::optional<tavik::Auth> stored_session(const SessionStoreState& state) {
  std::lock_guard lock(state.parts->session_mutex);
  return state.parts->session;
}

AccountType stored_account_type(const SessionStoreState& state) {
  std::lock_guard lock(state.parts->session_mutex);
  return state.parts->account_type;
}

std::optional<tavik::Auth> change_stored_session(const SessionStoreState& state, std::optional<tavik::Auth> auth) {
  SessionStoreParts& p = *state.parts;
  auth = session_of(std::move(auth));
  std::lock_guard version(p.version_mutex);
  std::lock_guard slot(p.session_mutex);
  // Emptying an empty slot changes nothing; counting it as a change would
  // keep other processes' sessions out until the next write.
  if (!auth && !p.session) return std::nullopt;
  ++p.version.change_generation;
  std::optional<tavik::Auth> previous = std::move(p.session);
  p.session = std::move(auth);
  return previous;
}

namespace {

std::optional<std::string> user_id_of(const std::optional<tavik::Auth>& session) {
  if (!session) return std::nullopt;
  if (const auto* internal = std::get_if<tavik::Auth::Internal>(&session->value)) return internal->user_id;
  if (const auto* external = std::get_if<tavik::Auth::External>(&session->value)) return external->user_id;
  return std::nullopt;
}

}  // namespace

bool carries_kivo_scope(const std::optional<tavik::Auth>& session) {
  if (!session) return false;
  const tavik::Tokens* tokens = session->tokens();
  if (tokens == nullptr) return false;
  const auto* access = std::get_if<tavik::Tokens::Access>(&tokens->value);
  return access != nullptr && access->scopes.contains("kivo");
}

SessionSlotView view_stored_session(const SessionStoreState& state) {
  SessionSlotView view;
  {
    std::lock_guard lock(state.parts->session_mutex);
    view.session = state.parts->session;
    view.account_type = state.parts->account_type;
  }
  view.user_id = user_id_of(view.session);
  view.has_kivo_scope = carries_kivo_scope(view.session);
  return view;
}

base::Result<std::string> current_session_user_id(const SharedSessionStore& store) {
  SessionStoreState state = store.copy();
  std::optional<std::string> user;
  {
    std::lock_guard lock(state.parts->session_mutex);
    user = user_id_of(state.parts->session);
  }
  if (user) return std::move(*user);
  return base::fail("Invalid current session: Does not have a UserID");
}

bool session_has_kivo_scope(const SessionStoreState& state) {
  std::lock_guard lock(state.parts->session_mutex);
  return carries_kivo_scope(state.parts->session);
}

std::vector<tavik::StoredCookie> CookieSink::load_cookies() {
  SessionStoreState s = store_->copy();
  std::vector<tavik::StoredCookie> cookies;
  {
    std::shared_lock lock(s.parts->cookie_mutex);
    cookies = s.parts->cookies;
  }
  std::vector<tavik::StoredCookie> sorted = cookies;
  tavik::sort_cookie_snapshot(sorted);
  std::lock_guard lock(mutex_);
  if (!last_) last_ = std::move(sorted);
  return cookies;
}

void CookieSink::store_cookies(std::vector<tavik::StoredCookie> snapshot) {
  store_cookie_snapshot(*this, std::move(snapshot));
}

void store_cookie_snapshot(CookieSink& sink, std::vector<tavik::StoredCookie> list) {
  tavik::sort_cookie_snapshot(list);
  bool changed = false;
  SessionStoreState state = sink.store_->copy();
  {
    std::unique_lock lock(state.parts->cookie_mutex);
    state.parts->cookies = list;
  }
  {
    std::lock_guard lock(sink.mutex_);
    static const std::vector<tavik::StoredCookie> kNone;
    changed = tavik::cookie_snapshots_differ(sink.last_ ? *sink.last_ : kNone, list, tavik::unix_now_seconds());
    if (changed) sink.last_ = std::move(list);
  }
  if (changed) schedule_locked_session_persist(state);
}

}  // namespace kivo::auth
