// Answers the requests of one SSH client connection from the shared key
// store. Every failure is answered SSH_AGENT_FAILURE and the connection
// stays usable; a message that does not decode is a failure too. Lock
// rules: a locked store lists no identities, signs nothing and refuses
// adds, removals and extensions; smartcard adds are always refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>

#include "base/encoding.h"
#include "base/result.h"
#include "commands/ssh_agent/key_storage.h"
#include "kivo/ssh/agent_protocol.h"
#include "kivo/ssh/sign.h"

namespace kivo::cli::ssh_agent {

// The longest lifetime a client may ask for: 30 days.
inline constexpr std::uint32_t kMaxLifetimeSeconds = 2592000;

class AgentSession {
 public:
  explicit AgentSession(KeyStorage store) : store_(std::move(store)) {}

  // The answer body (type byte first) to one request body.
  boost::asio::awaitable<base::Bytes> handle(std::span<const std::uint8_t> message);

  // The handlers, each a success value or a failure.
  boost::asio::awaitable<std::vector<ssh::agent::IdentityEntry>> request_identities();
  boost::asio::awaitable<base::Result<ssh::Signature>> sign(const ssh::agent::SignRequest& request);
  boost::asio::awaitable<base::Result<void>> add_identity(ssh::agent::AddIdentity request);
  boost::asio::awaitable<base::Result<void>> remove_identity(const ssh::agent::RemoveIdentity& request);
  boost::asio::awaitable<base::Result<void>> remove_all_identities();
  boost::asio::awaitable<base::Result<void>> lock(const base::SecretString& passphrase);
  boost::asio::awaitable<base::Result<void>> unlock(const base::SecretString& passphrase);
  // The extension answer body, or a failure.
  boost::asio::awaitable<base::Result<base::Bytes>> extension(const ssh::agent::Extension& request);

 private:
  boost::asio::awaitable<base::Result<void>> refuse_if_locked(std::string_view action);
  boost::asio::awaitable<base::Result<void>> store_identity(ssh::agent::AddIdentity request,
                                                            std::optional<Clock::time_point> expires_at);
  KeyStorage store_;
};

}  // namespace kivo::cli::ssh_agent
