// `ssh-agent load`: the vault keys added to the SSH agent that SSH_AUTH_SOCK
// names, each key the agent does not hold yet, with a summary on standard
// error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kivo/client_fwd.h"
#include "kivo/shares/open_key.h"
#include "kivo/ssh/agent_protocol.h"

namespace kivo::cli::ssh_agent {

// A connection to another agent, one request at a time. Every step runs on
// the runtime without blocking it; an agent that closes the connection gives
// an error (never SIGPIPE), and one that does not answer within
// `kAnswerTimeLimit` gives "no answer from the agent within {} seconds".
class AgentClient {
 public:
  static constexpr std::chrono::seconds kAnswerTimeLimit{5};

  // "Failed to connect to SSH agent" over the cause.
  static boost::asio::awaitable<base::Result<AgentClient>> connect(const std::string& path);

  // Sends one message body and reads the answer body.
  boost::asio::awaitable<base::Result<base::Bytes>> request(std::span<const std::uint8_t> message);
  boost::asio::awaitable<base::Result<std::vector<ssh::agent::IdentityEntry>>> list_identities();

 private:
  explicit AgentClient(boost::asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<base::Result<base::Bytes>> exchange(std::span<const std::uint8_t> message);
  boost::asio::local::stream_protocol::socket socket_;
};

boost::asio::awaitable<base::Result<void>> load_keys_into_system_agent(const KivoClient& client,
                                                                       std::optional<std::string> share_id,
                                                                       std::optional<std::string> vault_name);

}  // namespace kivo::cli::ssh_agent
