// The built-in SSH agent's in-memory key store.
//
// Every identity keeps its private key as the OpenSSH private-key text of
// the unencrypted key with each byte XOR a random byte of its own, so that no
// key lies in memory in the clear between two uses; `unmask_private_key`
// opens it for one operation. The lock passphrase is kept only as its
// Argon2id hash (PHC string). Nothing is written to disk.
//
// The store is a handle: copies share the identity list (under one
// asynchronous read-write lock) and the lock state (under another); no
// operation holds both. Keys that SSH clients add are also published on the
// new-identity channel, from which the agent may store them as vault items.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "kivo/ssh/agent_protocol.h"
#include "kivo/ssh/key.h"

namespace kivo::cli::ssh_agent {

using Clock = std::chrono::steady_clock;

// The SSH key item an identity was loaded from.
struct IdentitySource {
  std::string share_id;
  std::string item_id;
  bool operator==(const IdentitySource&) const = default;
};

struct StoredIdentity {
  ssh::PublicKey public_key;             // with the key's own comment
  base::SecretBytes masked_private_key;  // OpenSSH private-key text, each byte XOR mask
  std::string comment;                   // served in lists: the item title or the client's comment
  std::optional<IdentitySource> source;  // absent for keys that clients add
  std::optional<ssh::Certificate> certificate;
  std::optional<Clock::time_point> expires_at;
  base::Bytes key_data;  // the public key blob, derived from the private key
  std::uint8_t mask = 0;

  StoredIdentity clone() const;
};

// Builds an identity from a private key. "Failed to serialize private key:
// {}" when the key cannot be encoded.
base::Result<StoredIdentity> new_stored_identity(const ssh::KeyPair& key, std::string comment,
                                                 std::optional<IdentitySource> source,
                                                 std::optional<Clock::time_point> expires_at);

// The identity's private key. "Failed to deserialize private key: {}".
base::Result<ssh::KeyPair> unmask_private_key(const StoredIdentity& identity);

// The new-identity channel: unbounded in practice (its capacity is never
// reached), many senders, one receiver.
using NewIdentityChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<StoredIdentity>)>;

// Argon2id cost of hashing a lock passphrase.
struct LockHashParams {
  std::uint32_t memory_kib = 65536;
  std::uint32_t time_cost = 3;
  std::uint32_t parallelism = 4;
};

// One line of the identity diagnostics.
struct IdentitySummary {
  std::string comment;
  std::string fingerprint;
};

// Every operation is const: the handle's copies share the state, which the
// locks guard.
class KeyStorage {
 public:
  // `new_identities` may be null (nothing is published then).
  explicit KeyStorage(std::shared_ptr<NewIdentityChannel> new_identities, LockHashParams params = {});

  boost::asio::awaitable<bool> is_locked() const;
  // Fails when already locked (WARN "Refusing lock request: agent is already
  // locked", also when another lock got in while hashing) or when hashing
  // fails (ERROR "Failed to hash lock password: {:#}").
  boost::asio::awaitable<base::Result<void>> lock_storage(const base::SecretString& passphrase) const;
  // Fails when not locked or when the passphrase does not verify (WARN lines).
  boost::asio::awaitable<base::Result<void>> unlock_storage(const base::SecretString& passphrase) const;

  // The identity list as served: key data and comment, in list order.
  boost::asio::awaitable<std::vector<ssh::agent::IdentityEntry>> list_identities() const;
  boost::asio::awaitable<std::vector<IdentitySummary>> summaries() const;
  // Drops identities whose lifetime has ended; their number.
  boost::asio::awaitable<std::size_t> remove_expired() const;
  // A copy of the first identity with these public key data.
  boost::asio::awaitable<std::optional<StoredIdentity>> find_identity(std::span<const std::uint8_t> key_data) const;
  // Appends a key that a client added, unless the same key is stored (then
  // nothing changes); a new one is published on the channel.
  boost::asio::awaitable<void> add_client_identity(StoredIdentity identity) const;
  // Attaches a certificate to the first identity with the certified key;
  // that identity's comment, or nothing when no identity has the key.
  boost::asio::awaitable<std::optional<std::string>> attach_certificate(ssh::Certificate certificate) const;
  // Removes the first identity with these key data. With `fail_not_found`,
  // no match fails with "Failed to remove identity: identity not found".
  boost::asio::awaitable<base::Result<void>> remove_identity(std::span<const std::uint8_t> key_data,
                                                             bool fail_not_found) const;
  // Keeps the client-added identities, merged with `identities` one entry
  // per key (a vault identity replaces a client one with the same key).
  boost::asio::awaitable<void> replace_vault_identities(std::vector<StoredIdentity> identities) const;
  // Puts `identities` in place of the vault identities of the shares that
  // `replaced` selects. The vault identities of other shares stay, and so
  // do the client-added ones, merged as above (an identity of `identities`
  // wins a key they share). The number of vault identities served after.
  boost::asio::awaitable<std::size_t> replace_share_identities(
      std::vector<StoredIdentity> identities, std::function<bool(const std::string& share_id)> replaced) const;
  // Replaces the identity loaded from the same item, else appends.
  boost::asio::awaitable<void> upsert_vault_identity(StoredIdentity identity) const;
  // "Identity not found or not from OstrelKivo" when no identity has that source.
  boost::asio::awaitable<base::Result<void>> remove_item_identity(const std::string& share_id,
                                                                  const std::string& item_id) const;
  boost::asio::awaitable<void> remove_share_identities(const std::string& share_id) const;
  // Every identity, whatever its origin.
  boost::asio::awaitable<void> remove_all_identities() const;

  const LockHashParams& lock_hash_params() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kivo::cli::ssh_agent
