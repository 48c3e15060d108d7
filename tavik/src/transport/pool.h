// The sender pool: open connections per endpoint, handed out to request
// attempts, given back after an answer and removed after a failure.
//
// The key is the whole endpoint (host kind, host name, port, scheme). With
// `fail_if_busy` clear an endpoint has at most one pooled connection (a new
// one replaces the old); with it set an endpoint keeps several, and an idle
// one unused for more than 90 seconds is discarded.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "base/sync.h"
#include "connector.h"

namespace tavik::detail {

struct PoolKey {
  ServerHost::Kind kind;
  std::string name;
  std::uint16_t port;
  Scheme scheme;
  auto tie() const { return std::tie(kind, name, port, scheme); }
  bool operator<(const PoolKey& o) const { return tie() < o.tie(); }
  static PoolKey of(const Server& s) { return {s.host.kind, s.host.name, s.port, s.scheme}; }
};

struct UsageRecord {
  std::mutex lock;
  std::int64_t last_used = 0;  // nanoseconds since the Unix epoch
  std::atomic<std::uint64_t> in_flight{0};
};

struct PoolEntry {
  Url base_url;
  std::shared_ptr<SharedSender> sender;
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<UsageRecord> usage;
};

class SenderPool;

// A handle on one pooled connection for one attempt.
class PooledSender {
 public:
  PooledSender() = default;
  PooledSender(PooledSender&& o) noexcept { *this = std::move(o); }
  PooledSender& operator=(PooledSender&& o) noexcept;
  ~PooledSender() { release(); }

  Server endpoint;
  Url base_url;
  std::shared_ptr<SharedSender> sender;
  std::shared_ptr<UsageRecord> usage;
  std::shared_ptr<std::atomic<bool>> closed;
  std::weak_ptr<SenderPool> pool;
  bool fail_if_busy = false;

  // release_pooled_sender: lowers `in_flight` and drops the shares.
  void release();
};

inline constexpr std::int64_t kIdleLimitNanos = 90'000'000'000;

class SenderPool : public std::enable_shared_from_this<SenderPool> {
 public:
  explicit SenderPool(bool fail_if_busy) : fail_if_busy_(fail_if_busy) {}
  using Guard = base::AsyncMutex::Guard;

  asio::awaitable<Guard> lock_pool() { return guard_.lock(); }
  // The guard when nobody holds it, without waiting.
  std::optional<Guard> try_lock_pool() {
    if (!guard_.try_lock()) return std::nullopt;
    return Guard(base::AsyncMutex::Release{&guard_});
  }
  std::optional<PooledSender> take_sender(Guard guard, const Server& endpoint, std::int64_t now, bool take_busy);
  PooledSender add_sender(Guard guard, const Server& endpoint, Connection connection, std::int64_t now);
  PooledSender make_pooled_sender(const Server& endpoint, const PoolEntry& entry);

  bool fail_if_busy() const { return fail_if_busy_; }
  // The number of endpoints and of entries (for tests; takes no guard).
  std::size_t endpoint_count() const { return connections_.size(); }
  std::size_t entry_count(const Server& endpoint) const;

 private:
  friend asio::awaitable<void> repool_sender(PooledSender handle, std::int64_t finished_at);
  friend asio::awaitable<void> unpool_sender(PooledSender handle);

  base::AsyncMutex guard_;
  std::map<PoolKey, std::vector<PoolEntry>> connections_;
  bool fail_if_busy_;
};

// Binds the request to the handle's base URL and sends it.
asio::awaitable<ExchangeResult> send_pooled(const PooledSender& handle, HttpReq req);
asio::awaitable<void> repool_sender(PooledSender handle, std::int64_t finished_at);
asio::awaitable<void> unpool_sender(PooledSender handle);

}  // namespace tavik::detail
