// The session store as the client sees it.
//
// The client keeps no sessions of its own: each session's `Auth` lives in a
// store that the application supplies, which may share it with other
// processes through a session file. Reads bring the store up to date with
// that file first; changes are made only through a guard that holds the
// store's in-process lock and the file's cross-process lock (both taken on
// a best-effort basis by the store), so that one process at a time renews
// or replaces a session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "tavik/common/auth.h"

namespace tavik {

// Names a session in the store. This program keeps one session per store,
// so the key carries nothing; it shows as "()".
struct SessionKey {
  std::string text() const { return "()"; }
  bool operator==(const SessionKey&) const = default;
};

// The hold on one session's record, from `lock` until it is destroyed. It
// keeps a copy of the record as it was when locked and as last changed
// through it.
class SessionGuard {
 public:
  virtual ~SessionGuard() = default;
  const Auth& auth() const { return auth_; }

 protected:
  explicit SessionGuard(Auth auth) : auth_(std::move(auth)) {}

 private:
  friend class SessionStore;
  Auth auth_;
};

// The tag of the store failure "the record went away while it was locked".
struct SessionRecordGone {};
// "all the sessions were removed while the guard was held"
base::Error session_record_gone_error();

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // A copy of the session's `Auth` after reloading the store (`Auth::None`
  // when nothing is stored). Never fails: lock and reload problems are
  // logged by the store, which then uses what it has in memory.
  virtual boost::asio::awaitable<Auth> read(const SessionKey& key) = 0;
  // Locks the session's record (in-process and cross-process), reloads the
  // store and gives the guard.
  virtual boost::asio::awaitable<std::unique_ptr<SessionGuard>> lock(const SessionKey& key) = 0;
  // Replaces the record through the guard and waits until the session file
  // is written. `Auth::None` removes it. Fails with `SessionRecordGone` or
  // another store failure.
  virtual boost::asio::awaitable<base::Result<void>> write(SessionGuard& guard, Auth auth) = 0;
  // Empties the record through the guard (the guard's copy becomes
  // `Auth::None`) and waits for the write; gives the removed `Auth`, or
  // nothing (and writes nothing) when none was stored.
  virtual boost::asio::awaitable<std::optional<Auth>> remove(SessionGuard& guard) = 0;

 protected:
  // For implementations: sets the guard's copy.
  static void set_guard_auth(SessionGuard& guard, Auth auth) { guard.auth_ = std::move(auth); }
};

inline boost::asio::awaitable<Auth> tavik_store_read(SessionStore& store, const SessionKey& key) {
  return store.read(key);
}
inline boost::asio::awaitable<std::unique_ptr<SessionGuard>> tavik_store_lock(SessionStore& store,
                                                                               const SessionKey& key) {
  return store.lock(key);
}
inline boost::asio::awaitable<base::Result<void>> tavik_store_write(SessionStore& store, SessionGuard& guard,
                                                                    Auth auth) {
  return store.write(guard, std::move(auth));
}
inline boost::asio::awaitable<std::optional<Auth>> tavik_store_remove(SessionStore& store, SessionGuard& guard) {
  return store.remove(guard);
}

}  // namespace tavik
