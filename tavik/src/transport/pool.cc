#include "pool.h"

#include "base/log.h"

namespace tavik::detail {

namespace {
constexpr std::string_view kTarget = "tavik::common::pool";

bool idle_too_long(const PoolEntry& entry, std::int64_t now) {
  if (entry.usage->in_flight.load() != 0) return false;
  std::int64_t last;
  {
    std::lock_guard lock(entry.usage->lock);
    last = entry.usage->last_used;
  }
  return now - last > kIdleLimitNanos;
}
}  // namespace

PooledSender& PooledSender::operator=(PooledSender&& o) noexcept {
  if (this != &o) {
    release();
    endpoint = std::move(o.endpoint);
    base_url = std::move(o.base_url);
    sender = std::move(o.sender);
    usage = std::move(o.usage);
    closed = std::move(o.closed);
    pool = std::move(o.pool);
    fail_if_busy = o.fail_if_busy;
  }
  return *this;
}

void PooledSender::release() {
  if (usage) usage->in_flight.fetch_sub(1);
  usage.reset();
  sender.reset();
  closed.reset();
  pool.reset();
}

std::size_t SenderPool::entry_count(const Server& endpoint) const {
  auto it = connections_.find(PoolKey::of(endpoint));
  return it == connections_.end() ? 0 : it->second.size();
}

PooledSender SenderPool::make_pooled_sender(const Server& endpoint, const PoolEntry& entry) {
  PooledSender h;
  h.endpoint = endpoint;
  h.base_url = entry.base_url;
  h.sender = entry.sender;
  h.usage = entry.usage;
  h.closed = entry.closed;
  h.usage->in_flight.fetch_add(1);
  h.pool = weak_from_this();
  h.fail_if_busy = fail_if_busy_;
  return h;
}

std::optional<PooledSender> SenderPool::take_sender(Guard guard, const Server& endpoint, std::int64_t now,
                                                    bool take_busy) {
  auto it = connections_.find(PoolKey::of(endpoint));
  if (it == connections_.end()) return std::nullopt;
  std::vector<PoolEntry> kept;
  std::optional<std::size_t> chosen;
  for (PoolEntry& entry : it->second) {
    if (entry.closed->load()) continue;
    if (entry.sender->is_http2()) {
      if (entry.sender->ended()) continue;
    } else {
      std::optional<bool> idle = entry.sender->probe_idle();
      if (!idle) {
        // Busy with another request: stays; handed out only to a caller that may wait.
        if (take_busy && !chosen) {
          chosen = kept.size();
        }
        kept.push_back(std::move(entry));
        continue;
      }
      if (*idle) continue;  // ended
    }
    if (fail_if_busy_ && idle_too_long(entry, now)) continue;
    if (!chosen) chosen = kept.size();
    kept.push_back(std::move(entry));
  }
  std::optional<PooledSender> out;
  if (chosen) out = make_pooled_sender(endpoint, kept[*chosen]);
  if (kept.empty()) {
    connections_.erase(it);
  } else {
    it->second = std::move(kept);
  }
  guard.unlock();
  return out;
}

PooledSender SenderPool::add_sender(Guard guard, const Server& endpoint, Connection connection, std::int64_t now) {
  PoolEntry entry{std::move(connection.base_url), std::move(connection.sender),
                  std::make_shared<std::atomic<bool>>(false), std::make_shared<UsageRecord>()};
  entry.usage->last_used = now;
  PooledSender handle = make_pooled_sender(endpoint, entry);
  auto& list = connections_[PoolKey::of(endpoint)];
  if (fail_if_busy_) {
    std::vector<PoolEntry> kept;
    for (PoolEntry& e : list) {
      if (e.closed->load()) continue;
      if (e.sender->is_http2()) {
        if (e.sender->ended()) continue;
      } else {
        std::optional<bool> idle = e.sender->probe_idle();
        if (!idle) {
          kept.push_back(std::move(e));
          continue;
        }
        if (*idle) continue;
      }
      if (idle_too_long(e, now)) continue;
      kept.push_back(std::move(e));
    }
    list = std::move(kept);
  } else {
    list.clear();
  }
  list.push_back(std::move(entry));
  guard.unlock();
  return handle;
}

asio::awaitable<ExchangeResult> send_pooled(const PooledSender& handle, HttpReq req) {
  if (handle.fail_if_busy) insert_fail_if_busy(req.extensions);
  bind_request(req, handle.base_url);
  auto sender = handle.sender;
  co_return co_await sender->send(std::move(req));
}

asio::awaitable<void> repool_sender(PooledSender handle, std::int64_t finished_at) {
  auto pool = handle.pool.lock();
  if (!pool) {
    LOG_TRACE(kTarget, "pool dropped; not repooling sender server={}", handle.endpoint.host.name);
    co_return;
  }
  LOG_TRACE(kTarget, "repooling sender server={}", handle.endpoint.host.name);
  auto guard = co_await pool->lock_pool();
  auto it = pool->connections_.find(PoolKey::of(handle.endpoint));
  if (it != pool->connections_.end()) {
    for (PoolEntry& e : it->second) {
      if (e.closed == handle.closed) {
        std::lock_guard lock(e.usage->lock);
        e.usage->last_used = std::max(e.usage->last_used, finished_at);
      }
    }
  }
}

asio::awaitable<void> unpool_sender(PooledSender handle) {
  auto pool = handle.pool.lock();
  if (!pool) {
    LOG_TRACE(kTarget, "pool dropped; not unpooling sender server={}", handle.endpoint.host.name);
    co_return;
  }
  LOG_TRACE(kTarget, "unpooling sender server={}", handle.endpoint.host.name);
  auto guard = co_await pool->lock_pool();
  auto it = pool->connections_.find(PoolKey::of(handle.endpoint));
  if (it != pool->connections_.end()) {
    std::erase_if(it->second, [&](const PoolEntry& e) { return e.closed == handle.closed; });
    if (it->second.empty()) pool->connections_.erase(it);
  }
}

}  // namespace tavik::detail
