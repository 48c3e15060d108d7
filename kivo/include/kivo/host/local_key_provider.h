// The source of the local key: the 32-byte key that encrypts the local
// database and the session file.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "base/secret.h"

namespace kivo {

// A byte string: 32 bytes for keys the program makes; a key found in the
// credential store is returned as it was stored.
using LocalKey = base::SecretBytes;

// Shared between tasks; both operations may run at the same time.
class LocalKeyProvider {
 public:
  virtual ~LocalKeyProvider() = default;
  // A fresh copy of the key that the caller owns.
  virtual boost::asio::awaitable<base::Result<LocalKey>> get_key() = 0;
  // Deletes what the provider keeps outside the process.
  virtual boost::asio::awaitable<base::Result<void>> remove_key() = 0;
};

}  // namespace kivo
