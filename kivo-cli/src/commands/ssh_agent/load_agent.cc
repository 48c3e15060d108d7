#include "commands/ssh_agent/load_agent.h"

#include <fmt/format.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error_text.h"
#include "base/log.h"
#include "base/output.h"
#include "base/process.h"
#include "commands/ssh_agent/key_load.h"
#include "commands/ssh_agent/key_storage.h"
#include "kivo/ssh/wire.h"

namespace kivo::cli::ssh_agent {

namespace {

constexpr const char* kLog = "kivo_cli::commands::ssh_agent::load_agent";

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// "agent closed the connection" for an end of stream, else the system's text.
base::Error io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return base::Error("agent closed the connection");
  return base::Error(ec.message());
}

asio::awaitable<void> answer_time_limit() {
  asio::steady_timer timer(co_await asio::this_coro::executor, AgentClient::kAnswerTimeLimit);
  co_await timer.async_wait(use_tuple);
}

}  // namespace

asio::awaitable<base::Result<AgentClient>> AgentClient::connect(const std::string& path) {
  constexpr const char* kContext = "Failed to connect to SSH agent";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    co_return base::fail(base::Error("socket path too long").context(kContext));
  }
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), use_tuple);
  if (ec) co_return base::fail(io_error(ec).context(kContext));
  co_return AgentClient(std::move(socket));
}

asio::awaitable<base::Result<base::Bytes>> AgentClient::exchange(std::span<const std::uint8_t> message) {
  // Asio sends on stream sockets with MSG_NOSIGNAL: a closed peer is an
  // EPIPE error here, not a signal that ends the program.
  const base::SecretBytes framed = ssh::agent::frame(message);
  auto [write_ec, written] = co_await asio::async_write(socket_, asio::buffer(framed.data(), framed.size()), use_tuple);
  if (write_ec) co_return std::unexpected(io_error(write_ec));
  std::uint8_t header[4];
  auto [header_ec, header_n] = co_await asio::async_read(socket_, asio::buffer(header), use_tuple);
  if (header_ec) co_return std::unexpected(io_error(header_ec));
  const std::uint32_t size =
      (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) | header[3];
  if (size == 0 || size > ssh::agent::kMaxMessageSize) co_return base::fail("invalid answer length");
  base::Bytes body(size);
  auto [body_ec, body_n] = co_await asio::async_read(socket_, asio::buffer(body), use_tuple);
  if (body_ec) co_return std::unexpected(io_error(body_ec));
  co_return body;
}

asio::awaitable<base::Result<base::Bytes>> AgentClient::request(std::span<const std::uint8_t> message) {
  auto raced = co_await (exchange(message) || answer_time_limit());
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  // The connection is out of step with the agent now; nothing more goes over it.
  boost::system::error_code ignored;
  socket_.close(ignored);
  co_return base::fail(fmt::format("no answer from the agent within {} seconds", kAnswerTimeLimit.count()));
}

asio::awaitable<base::Result<std::vector<ssh::agent::IdentityEntry>>> AgentClient::list_identities() {
  auto answer = co_await request(ssh::agent::encode_request_identities());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ssh::agent::parse_identities_answer(*answer);
}

boost::asio::awaitable<base::Result<void>> load_keys_into_system_agent(const KivoClient& client,
                                                                       std::optional<std::string> share_id,
                                                                       std::optional<std::string> vault_name) {
  auto filter = resolve_vault_filter(share_id, vault_name);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  auto address = base::env_text("SSH_AUTH_SOCK");
  if (!address) co_return base::fail(base::Error("SSH_AUTH_SOCK not set").context("Failed to connect to SSH agent"));
  LOG_INFO(kLog, "Using SSH agent at: {}", *address);
  auto agent = co_await AgentClient::connect(*address);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  LOG_INFO(kLog, "Connected to SSH agent, Loading SSH keys");
  auto identities = co_await load_ssh_keys_from_vaults(client, *filter);
  if (!identities) co_return base::fail(std::move(identities.error()).context("Failed to load SSH keys from vaults"));
  if (identities->empty()) co_return base::fail("No SSH keys found in the specified vault(s)");
  LOG_INFO(kLog, "Found {} SSH key(s)", identities->size());
  auto existing = co_await agent->list_identities();
  if (!existing)
    co_return base::fail(std::move(existing.error()).context("Failed to list existing identities in SSH agent"));
  LOG_INFO(kLog, "Found {} existing key(s) in SSH agent", existing->size());

  std::int32_t loaded = 0, skipped = 0, failed = 0;
  for (const auto& identity : *identities) {
    auto key = unmask_private_key(identity);
    if (!key) {
      LOG_WARN(kLog, "Failed to decrypt key '{}': {}", identity.comment, key.error().message());
      ++failed;
      continue;
    }
    const bool present =
        std::ranges::any_of(*existing, [&](const auto& e) { return e.key_blob == key->public_key().blob; });
    if (present) {
      LOG_INFO(kLog, "Key '{}' is already loaded in SSH agent, skipping", identity.comment);
      ++skipped;
      continue;
    }
    const base::SecretBytes message = ssh::agent::encode_add_identity(*key);
    auto answer = co_await agent->request(message.span());
    if (answer && answer->size() == 1 && (*answer)[0] == ssh::agent::kSuccess) {
      LOG_INFO(kLog, "Successfully added key '{}' to SSH agent", identity.comment);
      ++loaded;
    } else {
      base::Error error = answer ? base::Error("the agent refused the key") : std::move(answer.error());
      error = std::move(error).context("Failed to add identity to SSH agent");
      LOG_WARN(kLog, "Failed to add key '{}' to SSH agent: {}", identity.comment, base::format_with_causes(error));
      ++failed;
    }
  }
  std::string summary = "\nSSH Key Loading Summary:\n";
  summary += fmt::format("  Successfully loaded: {}\n", loaded);
  if (skipped > 0) summary += fmt::format("  Already loaded (skipped): {}\n", skipped);
  if (failed > 0) summary += fmt::format("  Failed to load: {}\n", failed);
  summary += fmt::format("  Total keys: {}\n", identities->size());
  base::write_stderr(summary);
  if (loaded == 0 && skipped == 0) co_return base::fail("Failed to load any SSH keys to the agent");
  base::write_stderr(loaded > 0 ? "\nKeys have been loaded into the system SSH agent.\n"
                                : "\nAll keys were already present in the system SSH agent.\n");
  base::write_stderr("You can verify with: ssh-add -l\n");
  co_return base::Result<void>{};
}

}  // namespace kivo::cli::ssh_agent
