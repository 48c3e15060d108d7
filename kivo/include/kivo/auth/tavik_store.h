// The API client's view of the session store.
//
// Within the process an asynchronous read-write lock orders readers and the
// holders of a write guard; between processes the session file's lock does
// (shared while a read reloads the file, exclusive for a guard's whole life).
// Every change through a guard is written to the session file before the
// change returns; failures are logged by the store, never reported here.
#pragma once

#include <memory>
#include <vector>

#include "base/sync.h"
#include "kivo/auth/store.h"
#include "tavik/common/session_store.h"

namespace kivo::auth {

class TavikStore final : public tavik::SessionStore, public std::enable_shared_from_this<TavikStore> {
 public:
  explicit TavikStore(std::shared_ptr<SharedSessionStore> store) : store_(std::move(store)) {}

  boost::asio::awaitable<tavik::Auth> read(const tavik::SessionKey& key) override;
  boost::asio::awaitable<std::unique_ptr<tavik::SessionGuard>> lock(const tavik::SessionKey& key) override;
  boost::asio::awaitable<base::Result<void>> write(tavik::SessionGuard& guard, tavik::Auth auth) override;
  boost::asio::awaitable<std::optional<tavik::Auth>> remove(tavik::SessionGuard& guard) override;
  // One key when a session is stored, none otherwise (reloads without the lock).
  boost::asio::awaitable<std::vector<tavik::SessionKey>> sessions();

  const std::shared_ptr<SharedSessionStore>& store() const { return store_; }

 private:
  class WriteGuard;
  std::shared_ptr<SharedSessionStore> store_;
  base::AsyncRwLock lock_;
};

}  // namespace kivo::auth
