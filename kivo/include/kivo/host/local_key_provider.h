// The source of the local key: the 32-byte key that encrypts the local
// database and the session file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "base/result.h"
#include "base/secret.h"

namespace kivo {

// A byte string: 32 bytes for keys the program makes; a key found in the
// credential store is returned as it was stored.
using LocalKey = base::SecretBytes;

// The error of a read that found no key where the session needs one: a
// logout of another process removed the key, with the session, while this
// process used it.
struct LocalKeyGone {};
inline base::Error local_key_gone() {
  return base::Error::of(LocalKeyGone{}, "The local key of the session is missing");
}
inline bool is_local_key_gone(const base::Error& error) { return error.find<LocalKeyGone>() != nullptr; }

// Shared between tasks; the operations may run at the same time.
class LocalKeyProvider {
 public:
  virtual ~LocalKeyProvider() = default;
  // A fresh copy of the key that the caller owns; a provider that keeps the
  // key outside the process makes it when it is missing. Called only where
  // a key made now is the one that the data it encrypts is made with: under
  // the session directory's database lock.
  virtual boost::asio::awaitable<base::Result<LocalKey>> get_key() = 0;
  // The key as `get_key` gives it, but never made: nothing when it is
  // missing (a logout of another process removed it, and the data it
  // encrypted with it). Everything outside the database lock reads the key
  // so. A provider that never makes a key gives what `get_key` gives.
  virtual boost::asio::awaitable<base::Result<std::optional<LocalKey>>> read_key() {
    auto getting = get_key();
    auto key = co_await std::move(getting);
    if (!key) co_return std::unexpected(std::move(key.error()));
    co_return std::optional<LocalKey>(std::move(*key));
  }
  // Deletes what the provider keeps outside the process.
  virtual boost::asio::awaitable<base::Result<void>> remove_key() = 0;
};

}  // namespace kivo
