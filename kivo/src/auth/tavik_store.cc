#include "kivo/auth/tavik_store.h"

namespace kivo::auth {

class TavikStore::WriteGuard final : public tavik::SessionGuard {
 public:
  WriteGuard(tavik::Auth auth, std::shared_ptr<TavikStore> owner, StorageLockHold hold,
             base::AsyncRwLock::WriteGuard access)
      : SessionGuard(std::move(auth)), owner_(std::move(owner)), hold_(std::move(hold)), access_(std::move(access)) {}

  const StorageLockHold& hold() const { return hold_; }
  const TavikStore* owner() const { return owner_.get(); }
  static void set(SessionGuard& g, tavik::Auth auth) { set_guard_auth(g, std::move(auth)); }

 private:
  friend class TavikStore;
  std::shared_ptr<TavikStore> owner_;
  StorageLockHold hold_;
  base::AsyncRwLock::WriteGuard access_;
};

boost::asio::awaitable<tavik::Auth> TavikStore::read(const tavik::SessionKey&) {
  auto access = co_await lock_.read();
  SessionStoreState state = store_->copy();
  co_await refresh_session_store(state);
  auto auth = stored_session(state);
  co_return auth ? std::move(*auth) : tavik::Auth::none();
}

boost::asio::awaitable<std::unique_ptr<tavik::SessionGuard>> TavikStore::lock(const tavik::SessionKey&) {
  auto access = co_await lock_.write();
  SessionStoreState state = store_->copy();
  auto guard = co_await lock_session_storage(state);
  co_await reload_session_store(state);
  auto auth = stored_session(state);
  auto hold = std::make_shared<std::optional<SessionLockGuard>>(std::move(guard));
  co_return std::make_unique<WriteGuard>(auth ? std::move(*auth) : tavik::Auth::none(), shared_from_this(),
                                         std::move(hold), std::move(access));
}

boost::asio::awaitable<base::Result<void>> TavikStore::write(tavik::SessionGuard& guard, tavik::Auth auth) {
  if (auth.is_none()) {
    co_await remove(guard);
    co_return base::Result<void>{};
  }
  auto& g = static_cast<WriteGuard&>(guard);
  SessionStoreState state = store_->copy();
  change_stored_session(state, auth);
  WriteGuard::set(guard, std::move(auth));
  CompletionHandle done = schedule_session_persist(state, g.hold());
  co_await done.wait();
  co_return base::Result<void>{};
}

boost::asio::awaitable<std::optional<tavik::Auth>> TavikStore::remove(tavik::SessionGuard& guard) {
  auto& g = static_cast<WriteGuard&>(guard);
  SessionStoreState state = store_->copy();
  std::optional<tavik::Auth> removed = change_stored_session(state, std::nullopt);
  if (!removed) co_return std::nullopt;
  WriteGuard::set(guard, tavik::Auth::none());
  CompletionHandle done = schedule_session_persist(state, g.hold());
  co_await done.wait();
  co_return removed;
}

boost::asio::awaitable<std::vector<tavik::SessionKey>> TavikStore::sessions() {
  SessionStoreState state = store_->copy();
  co_await reload_session_store(state);
  std::vector<tavik::SessionKey> keys;
  if (stored_session(state)) keys.push_back(tavik::SessionKey{});
  co_return keys;
}

}  // namespace kivo::auth
