#include "commands/ssh_agent/load_agent.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error_text.h"
#include "base/log.h"
#include "base/process.h"
#include "commands/ssh_agent/key_load.h"
#include "commands/ssh_agent/key_storage.h"
#include "kivo/ssh/wire.h"

namespace kivo::cli::ssh_agent {

namespace {

constexpr const char* kLog = "kivo_cli::commands::ssh_agent::load_agent";

void err(std::string_view text) { (void)base::write_all(STDERR_FILENO, text); }

base::Result<void> read_exactly(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(n == 0 ? std::string("agent closed the connection") : std::strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

base::Result<AgentClient> AgentClient::connect(const std::string& path) {
  constexpr const char* kContext = "Failed to connect to SSH agent";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return base::fail(base::Error("socket path too long").context(kContext));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error(std::strerror(errno)).context(kContext));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int code = errno;
    ::close(fd);
    return base::fail(base::Error(std::strerror(code)).context(kContext));
  }
  return AgentClient(fd);
}

AgentClient::~AgentClient() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<base::Bytes> AgentClient::request(std::span<const std::uint8_t> message) {
  const base::SecretBytes framed = ssh::agent::frame(message);
  if (auto sent = base::write_all(fd_, framed.view()); !sent) return std::unexpected(std::move(sent.error()));
  std::uint8_t header[4];
  if (auto r = read_exactly(fd_, header, 4); !r) return std::unexpected(std::move(r.error()));
  const std::uint32_t size =
      (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) | header[3];
  if (size == 0 || size > ssh::agent::kMaxMessageSize) return base::fail("invalid answer length");
  base::Bytes body(size);
  if (auto r = read_exactly(fd_, body.data(), size); !r) return std::unexpected(std::move(r.error()));
  return body;
}

base::Result<std::vector<ssh::agent::IdentityEntry>> AgentClient::list_identities() {
  auto answer = request(ssh::agent::encode_request_identities());
  if (!answer) return std::unexpected(std::move(answer.error()));
  return ssh::agent::parse_identities_answer(*answer);
}

boost::asio::awaitable<base::Result<void>> load_keys_into_system_agent(const KivoClient& client,
                                                                       std::optional<std::string> share_id,
                                                                       std::optional<std::string> vault_name) {
  auto filter = resolve_vault_filter(share_id, vault_name);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  auto address = base::env_text("SSH_AUTH_SOCK");
  if (!address) co_return base::fail(base::Error("SSH_AUTH_SOCK not set").context("Failed to connect to SSH agent"));
  LOG_INFO(kLog, "Using SSH agent at: {}", *address);
  auto agent = AgentClient::connect(*address);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  LOG_INFO(kLog, "Connected to SSH agent, Loading SSH keys");
  auto identities = co_await load_ssh_keys_from_vaults(client, *filter);
  if (!identities) co_return base::fail(std::move(identities.error()).context("Failed to load SSH keys from vaults"));
  if (identities->empty()) co_return base::fail("No SSH keys found in the specified vault(s)");
  LOG_INFO(kLog, "Found {} SSH key(s)", identities->size());
  auto existing = agent->list_identities();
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
    auto answer = agent->request(message.span());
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
  err(summary);
  if (loaded == 0 && skipped == 0) co_return base::fail("Failed to load any SSH keys to the agent");
  err(loaded > 0 ? "\nKeys have been loaded into the system SSH agent.\n"
                 : "\nAll keys were already present in the system SSH agent.\n");
  err("You can verify with: ssh-add -l\n");
  co_return base::Result<void>{};
}

}  // namespace kivo::cli::ssh_agent
