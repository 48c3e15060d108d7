// `ssh-agent load`: the vault keys added to the SSH agent that SSH_AUTH_SOCK
// names, each key the agent does not hold yet, with a summary on standard
// error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/client.h"
#include "kivo/shares/open_key.h"
#include "kivo/ssh/agent_protocol.h"

namespace kivo::cli::ssh_agent {

// A connection to another agent, one request at a time (blocking).
class AgentClient {
 public:
  // "Failed to connect to SSH agent" over the cause.
  static base::Result<AgentClient> connect(const std::string& path);
  AgentClient(AgentClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  AgentClient& operator=(AgentClient&&) = delete;
  ~AgentClient();

  // Sends one message body and reads the answer body.
  base::Result<base::Bytes> request(std::span<const std::uint8_t> message);
  base::Result<std::vector<ssh::agent::IdentityEntry>> list_identities();

 private:
  explicit AgentClient(int fd) : fd_(fd) {}
  int fd_;
};

boost::asio::awaitable<base::Result<void>> load_keys_into_system_agent(const KivoClient& client,
                                                                       std::optional<std::string> share_id,
                                                                       std::optional<std::string> vault_name);

}  // namespace kivo::cli::ssh_agent
