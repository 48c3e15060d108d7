// Where the encrypted session lives between runs, and the cross-process lock
// that guards it. The storage moves bytes only; it neither parses nor
// encrypts them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/result.h"

namespace kivo {

enum class LockKind { Shared = 0, Exclusive = 1 };

// "Shared" or "Exclusive".
inline std::string_view lock_kind_name(LockKind kind) { return kind == LockKind::Shared ? "Shared" : "Exclusive"; }

// Holds an acquired session lock; dropping it releases the lock. Movable, and
// may be dropped on any thread.
class SessionLockGuard {
 public:
  struct Held {
    virtual ~Held() = default;
  };
  SessionLockGuard() = default;
  explicit SessionLockGuard(std::unique_ptr<Held> held) : held_(std::move(held)) {}
  bool holds() const { return held_ != nullptr; }

 private:
  std::unique_ptr<Held> held_;
};

// Serialises the processes that read and rewrite the session file. Waiting
// for the lock never blocks a thread, and has no time limit.
class SessionLock {
 public:
  virtual ~SessionLock() = default;
  virtual boost::asio::awaitable<base::Result<SessionLockGuard>> lock_shared() = 0;
  virtual boost::asio::awaitable<base::Result<SessionLockGuard>> lock_exclusive() = 0;
};

class SessionStorage {
 public:
  virtual ~SessionStorage() = default;
  // The stored bytes, or nothing when no session file exists.
  virtual boost::asio::awaitable<base::Result<std::optional<base::Bytes>>> read_session_file() = 0;
  virtual boost::asio::awaitable<base::Result<void>> write_session_file(std::span<const std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<bool> session_file_exists() = 0;
  virtual boost::asio::awaitable<base::Result<void>> delete_session_file() = 0;
  // A new shared handle to the lock; it stays valid after the storage is gone.
  virtual std::shared_ptr<SessionLock> session_lock() = 0;
};

}  // namespace kivo
