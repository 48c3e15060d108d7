#include "commands/ssh_agent/key_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/blocking.h"
#include "base/error_text.h"
#include "base/join.h"
#include "base/log.h"
#include "base/output.h"
#include "base/shown.h"
#include "base/text.h"
#include "kivo/item/list.h"
#include "kivo/shares/list.h"
#include "kivo/ssh/parse.h"
#include "kivo/vaults/list.h"

namespace kivo::cli::ssh_agent {

namespace {

constexpr const char* kLog = "kivo_cli::commands::ssh_agent::key_load";
constexpr std::size_t kListingsInFlight = 20;
constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";

constexpr std::string_view kPassphraseFields[] = {"passphrase", "password", "key password", "ssh password"};

bool is_passphrase_field(std::string_view name) {
  const std::string lower = base::to_ascii_lower(base::trim_white_space(name));
  for (auto wanted : kPassphraseFields) {
    if (lower == wanted) return true;
  }
  return false;
}

// An OpenSSH armour with its base64 laid out again in lines of 70.
std::optional<base::SecretString> relaid_openssh_text(std::string_view text) {
  auto begin = text.find(kOpenSshBegin);
  auto end = text.find(kOpenSshEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
  std::string_view body = text.substr(begin + kOpenSshBegin.size(), end - begin - kOpenSshBegin.size());
  base::SecretString compact;
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  }
  base::SecretString out;
  out.append(kOpenSshBegin);
  out.push_back('\n');
  for (std::size_t i = 0; i < compact.size(); i += 70) {
    out.append(compact.view().substr(i, 70));
    out.push_back('\n');
  }
  out.append(kOpenSshEnd);
  out.push_back('\n');
  return out;
}

}  // namespace

base::Result<VaultFilter> resolve_vault_filter(const std::optional<std::string>& share_id,
                                               const std::optional<std::string>& vault_name) {
  auto chosen = at_most_one_option(share_id, vault_name, "Please provide either --share-id or --vault-name, not both");
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return VaultFilter{};
  return VaultFilter(vault_selector_from(std::move(**chosen)));
}

std::optional<SshKeyCandidate> ssh_key_candidate_from_item(const Item& item) {
  if (item.state != ItemState::Active) return std::nullopt;
  const auto* key = std::get_if<SshKeyItem>(&item.content.content);
  if (key == nullptr) return std::nullopt;
  return SshKeyCandidate{item.id, item.share_id, item.content.title, key->private_key, item.content.extra_fields};
}

base::Result<ssh::KeyPair> load_private_key_from_item(const SshKeyCandidate& candidate) {
  auto parsed = ssh::parse_ssh_private_key(candidate.private_key);
  if (!parsed) {
    if (auto relaid = relaid_openssh_text(candidate.private_key)) {
      if (auto again = ssh::parse_ssh_private_key(relaid->view())) parsed = std::move(again);
    }
  }
  if (!parsed) {
    return base::fail(std::move(parsed.error())
                          .context(fmt::format("Failed to parse SSH private key for item '{}'", candidate.title)));
  }
  if (!parsed->is_encrypted()) return parsed->key_pair()->clone();
  const std::string failed = fmt::format("Failed to decrypt SSH private key for item '{}'", candidate.title);
  auto field = std::ranges::find_if(candidate.extra_fields, [](const auto& f) { return is_passphrase_field(f.name); });
  if (field == candidate.extra_fields.end()) return base::fail(base::Error("no passphrase field").context(failed));
  auto key = parsed->decrypt(field->content.text);
  if (!key) return base::fail(std::move(key.error()).context(failed));
  return key;
}

boost::asio::awaitable<base::Result<StoredIdentity>> identity_from_candidate(const SshKeyCandidate& candidate) {
  // Opening an encrypted key costs up to seconds of key derivation: it runs
  // on the blocking pool so that the agent's sockets and timers go on.
  auto opening = base::run_blocking([&candidate] { return load_private_key_from_item(candidate); });
  auto key = co_await std::move(opening);
  if (!key) {
    LOG_WARN(kLog, "Failed to load key '{}': {}", candidate.title, base::format_with_causes(key.error()));
    co_return std::unexpected(std::move(key.error()));
  }
  auto identity =
      new_stored_identity(*key, candidate.title, IdentitySource{candidate.share_id, candidate.item_id}, std::nullopt);
  if (!identity) {
    LOG_WARN(kLog, "Failed to store key '{}': {}", candidate.title, base::format_with_causes(identity.error()));
  }
  co_return identity;
}

boost::asio::awaitable<base::Result<VaultKeys>> load_vault_keys(const KivoClient& client, const VaultFilter& filter,
                                                                const std::optional<std::set<std::string>>& only) {
  constexpr const char* kFailed = "Failed to load SSH keys from vaults";
  std::vector<SshKeyCandidate> candidates;
  VaultKeys out;
  auto keep = [&candidates](const std::vector<Item>& items) {
    for (const auto& item : items) {
      if (auto c = ssh_key_candidate_from_item(item)) candidates.push_back(std::move(*c));
    }
  };
  if (filter) {
    auto share_id = co_await share_id_of(client, *filter, vault_lookup_context);
    if (!share_id) co_return base::fail(std::move(share_id.error()).context(kFailed));
    auto items = co_await list_items(client, *share_id);
    if (!items) co_return base::fail(std::move(items.error()).context("Error listing items").context(kFailed));
    keep(*items);
  } else {
    auto shares = co_await list_shares(client);
    if (!shares) co_return base::fail(std::move(shares.error()).context("Error listing shares").context(kFailed));
    std::mutex mutex;
    base::AsyncSemaphore in_flight(kListingsInFlight);
    std::vector<boost::asio::awaitable<void>> tasks;
    for (const auto& share : *shares) {
      if (only && !only->contains(share.share_id)) continue;
      tasks.push_back([](const KivoClient& c, std::string share_id, base::AsyncSemaphore& sem, std::mutex& m,
                         std::vector<SshKeyCandidate>& found,
                         std::set<std::string>& unlisted) -> boost::asio::awaitable<void> {
        auto permit = co_await sem.acquire();
        auto items = co_await list_items(c, share_id);
        std::lock_guard lock(m);
        if (!items) {
          base::write_stderr(base::format_shown("Error listing items for share {}: {}\n", share_id,
                                                base::format_with_causes(items.error())));
          unlisted.insert(std::move(share_id));
          co_return;
        }
        for (const auto& item : *items) {
          if (auto candidate = ssh_key_candidate_from_item(item)) found.push_back(std::move(*candidate));
        }
      }(client, share.share_id, in_flight, mutex, candidates, out.unlisted_shares));
    }
    co_await base::join_all(std::move(tasks));
  }
  for (const auto& candidate : candidates) {
    if (auto identity = co_await identity_from_candidate(candidate)) out.identities.push_back(std::move(*identity));
  }
  co_return out;
}

boost::asio::awaitable<base::Result<std::vector<StoredIdentity>>> load_ssh_keys_from_vaults(const KivoClient& client,
                                                                                            const VaultFilter& filter) {
  auto loading = load_vault_keys(client, filter);
  auto keys = co_await std::move(loading);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  co_return std::move(keys->identities);
}

}  // namespace kivo::cli::ssh_agent
