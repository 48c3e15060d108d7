// Resolving secret references to the values they name, one resolver per
// `run` or `inject`, with a cache so that a reference met again costs no
// further fetch, agent report or read report, and one of found items, so
// that references into the same item fetch it once (each reporting its read).
//
// The cache is keyed by the reference's four parts (share, item, field,
// TOTP form), never by a text made of them, and holds successful results
// only, in zeroing buffers. Its lock is held for a look-up or an insertion,
// never across a fetch.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/result.h"
#include "base/secret.h"
#include "base/sync.h"
#include "commands/common/secret_ref.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"

namespace kivo::cli {

// The cache of a secret resolver: values by reference, shared by the
// resolver's copies, one user at a time.
template <class Key, class Value, class Hash = std::hash<Key>>
struct SecretCache {
  base::AsyncMutex lock;
  std::unordered_map<Key, Value, Hash> values;
};

template <class Key, class Value, class Hash = std::hash<Key>>
std::shared_ptr<SecretCache<Key, Value, Hash>> new_secret_cache() {
  return std::make_shared<SecretCache<Key, Value, Hash>>();
}

struct SecretReferenceHash {
  std::size_t operator()(const SecretReference& reference) const;
};

// What the value is for: used by a program (`run`), or shown (`inject`
// prints or writes it), which a share forbidding viewing refuses.
enum class SecretUse { Used, Shown };

// One uncached resolution: finds the item (by identifiers or by names),
// refuses a shown value of a share that forbids viewing (as `item view`
// does, before any report), reports the read to an agent's monitor (whose failure fails the
// resolution) and to the service (best effort), looks the field up and
// gives a TOTP field's current code unless the reference asks for its URI.
// The reference must carry a field. Errors: "Failed to retrieve item {} from
// share {}" over `find_item`'s error; `record_agent_item_action`'s error;
// "Field '{}' not found in item '{}'"; `generate_totp_code`'s error.
boost::asio::awaitable<base::Result<base::SecretString>> fetch_secret(const KivoClient& client,
                                                                      const SecretReference& reference,
                                                                      SecretUse use = SecretUse::Used);

class SecretResolver {
 public:
  using Fetch =
      std::function<boost::asio::awaitable<base::Result<base::SecretString>>(const SecretReference& reference)>;

  // Resolves with `fetch_secret` on the client.
  explicit SecretResolver(std::shared_ptr<const KivoClient> client, SecretUse use = SecretUse::Used);
  // Resolves with `fetch` (tests).
  explicit SecretResolver(Fetch fetch);

  // The cached value, else a fetch whose success is cached. A failed fetch
  // gives "Failed to fetch secret for {}" (the reference's name) over its
  // error and leaves the cache as it was.
  boost::asio::awaitable<base::Result<base::SecretString>> resolve(const SecretReference& reference);

  // The steps of `resolve` for callers that word their own failure.
  boost::asio::awaitable<std::optional<base::SecretString>> cached(const SecretReference& reference);
  boost::asio::awaitable<void> remember(const SecretReference& reference, const base::SecretString& value);
  boost::asio::awaitable<base::Result<base::SecretString>> fetch(const SecretReference& reference);

 private:
  Fetch fetch_;
  std::shared_ptr<SecretCache<SecretReference, base::SecretString, SecretReferenceHash>> cache_;
};

}  // namespace kivo::cli
