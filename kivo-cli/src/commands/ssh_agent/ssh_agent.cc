#include "commands/ssh_agent/ssh_agent.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error_text.h"
#include "base/log.h"
#include "base/output.h"
#include "base/process.h"
#include "base/runtime.h"
#include "base/shown.h"
#include "cli/entries.h"
#include "commands/common/item_target.h"
#include "commands/common/session_lock.h"
#include "commands/ssh_agent/agent.h"
#include "commands/ssh_agent/daemon.h"
#include "commands/ssh_agent/key_load.h"
#include "commands/ssh_agent/load_agent.h"
#include "kivo/api/ids.h"
#include "kivo/item/get_one.h"
#include "kivo/item/list.h"
#include "kivo/item/lookup.h"
#include "kivo/permission/permission.h"
#include "kivo/shares/list.h"
#include "kivo/ssh/sign.h"
#include "kivo/telemetry/usage_events.h"
#include "kivo/vaults/list.h"

namespace kivo::cli::ssh_agent {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr const char* kLog = "kivo_cli::commands::ssh_agent";

base::Error named_lookup_error(base::Error lookup, std::string_view vault_name) {
  return std::move(lookup).context(fmt::format("Failed to find vault with name '{}'", vault_name));
}

// The share that new client keys go to.
asio::awaitable<base::Result<std::string>> new_identity_target(const SshAgentServices& services,
                                                               const std::string& value) {
  if (api::is_valid_id(value)) {
    auto share = co_await get_share(*services.client, value);
    if (!share) co_return base::fail(std::move(share.error()).context("Failed to get share"));
    // Owners and managers hold the admin bit, which allows everything.
    if ((share->permission & kCreateMask) == 0) {
      co_return base::fail("The specified share does not allow you to create new items");
    }
    co_return value;
  }
  co_return co_await share_id_of(*services.client, VaultSelector::vault_name(value), named_lookup_error);
}

asio::awaitable<base::Result<void>> run_start(SshAgentServices services, SshAgentCommand::Start command) {
  const SessionLockState lock_state = co_await refresh_session_lock_state(services.client, services.store);
  if (lock_state.has_lock) {
    base::write_stderr(
        "Session has a lock, creating new items and refreshing information from Kivo has been disabled.\n");
  }
  const CommandExecutedEvent event("ssh-agent-start");
  co_await emit_telemetry_event(*services.client, event);
  auto filter = resolve_vault_filter(command.share_id, command.vault_name);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  std::optional<std::string> target;
  if (!lock_state.has_lock && command.create_new_identities) {
    auto resolved = co_await new_identity_target(services, *command.create_new_identities);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    target = std::move(*resolved);
  }
  auto socket_path = agent_socket_path(command.socket_path);
  if (!socket_path) co_return std::unexpected(std::move(socket_path.error()));
  LOG_INFO(kLog, "Loading SSH keys from Ostrel Kivo...");
  base::write_stderr("Retrieving SSH keys from Ostrel Kivo...\n");
  auto loaded = co_await load_vault_keys(*services.client, *filter);
  if (!loaded) co_return base::fail(std::move(loaded.error()).context("Failed to load SSH keys from vaults"));
  std::vector<StoredIdentity>& identities = loaded->identities;
  LOG_INFO(kLog, "Found {} SSH key(s)", identities.size());
  std::optional<std::string> vault_share_id;
  if (*filter && (*filter)->kind == VaultSelector::Kind::VaultName) {
    // Loading just found it; the lookup is served from the cache.
    auto vault = co_await share_id_of(*services.client, **filter, vault_lookup_context);
    if (vault) vault_share_id = std::move(*vault);
  }

  auto executor = co_await asio::this_coro::executor;
  // Unbounded in practice: far more keys than any client adds.
  auto channel = std::make_shared<NewIdentityChannel>(executor, std::size_t{1} << 20);
  KeyStorage store(channel);
  const std::size_t count = identities.size();
  co_await store.replace_vault_identities(std::move(identities));
  base::write_stderr(count > 0 ? fmt::format("Loaded {} SSH key(s) successfully\n", count)
                               : std::string("No SSH keys found in the specified vault(s)\n"));
  if (target) base::write_stderr("Auto-creation of new SSH identities is enabled\n");

  AgentContext ctx{services.client, store, *filter, vault_share_id};
  AgentOptions options{*socket_path, command.refresh_interval, lock_state.has_lock, std::move(loaded->unlisted_shares)};
  auto race = run_builtin_agent(std::move(ctx), std::move(options)) ||
              run_item_creation_listener(services.client, channel, target);
  auto outcome = co_await std::move(race);
  channel->close();
  if (outcome.index() == 0) {
    LOG_INFO(kLog, "SSH agent finished");
    co_return std::move(std::get<0>(outcome));
  }
  LOG_INFO(kLog, "Item creation listener finished");
  co_return std::move(std::get<1>(outcome));
}

asio::awaitable<base::Result<void>> run_debug(SshAgentServices services, SshAgentCommand::Debug command) {
  auto vault_selector = vault_selector_from_options(command.share_id, command.vault_name);
  if (!vault_selector) co_return std::unexpected(std::move(vault_selector.error()));
  auto found = co_await share_id_of(*services.client, std::move(*vault_selector), named_lookup_error);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::string share_id = std::move(*found);
  auto vaults = co_await list_vaults(*services.client);
  if (!vaults) co_return base::fail(std::move(vaults.error()).context("Failed to list vaults"));
  auto vault = std::ranges::find_if(*vaults, [&](const auto& v) { return v.share_id == share_id; });
  if (vault == vaults->end()) co_return base::fail(fmt::format("Could not find vault with share ID {}", share_id));
  LOG_INFO(kLog, "Debugging SSH keys in vault: {}", vault->content.name);
  std::vector<Item> items;
  if (!command.item_id && !command.item_title) {
    auto listed = co_await list_items(*services.client, share_id);
    if (!listed) co_return base::fail(std::move(listed.error()).context("Failed to list items from vault"));
    items = std::move(*listed);
  } else {
    auto selector = item_selector_from_args(command.item_id, command.item_title);
    if (!selector) co_return std::unexpected(std::move(selector.error()));
    const ItemCommandContext item_ctx{services.client};
    auto item_id = co_await resolve_item_id(item_ctx, share_id, std::move(*selector));
    if (!item_id) co_return std::unexpected(std::move(item_id.error()));
    auto fetched = co_await get_item_with_attachments(*services.client, share_id, *item_id);
    if (!fetched) co_return base::fail(std::move(fetched.error()).context("Failed to get item"));
    items.push_back(std::move(fetched->item));
  }
  // Opening the keys is key derivation: on the blocking pool.
  auto building = base::spawn_blocking(
      [&items, &vault, &share_id] { return build_ssh_key_debug_report(items, vault->content.name, share_id); });
  const SshKeyDebugReport report = co_await std::move(building);
  co_return base::write_stdout(command.output == OutputFormat::Json ? ssh_key_debug_report_json(report)
                                                                    : ssh_key_debug_report_text(report));
}

}  // namespace

SshKeyDebugReport build_ssh_key_debug_report(const std::vector<Item>& items, std::string vault_name,
                                             std::string share_id) {
  SshKeyDebugReport report{std::move(vault_name), std::move(share_id), {}, {}};
  for (const Item& item : items) {
    if (!std::holds_alternative<SshKeyItem>(item.content.content)) continue;
    auto candidate = ssh_key_candidate_from_item(item);
    if (!candidate) {
      report.invalid_items.push_back({item.content.title, item.id, "Item is not active"});
      continue;
    }
    auto key = load_private_key_from_item(*candidate);
    if (!key) {
      report.invalid_items.push_back({item.content.title, item.id, base::format_with_causes(key.error())});
      continue;
    }
    report.valid_keys.push_back(
        {item.content.title, key->algorithm(), ssh::sha256_fingerprint(key->public_key().blob)});
  }
  return report;
}

std::string ssh_key_debug_report_json(const SshKeyDebugReport& report) {
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("vault_name");
  w.string(report.vault_name);
  w.key("share_id");
  w.string(report.share_id);
  w.key("valid_keys");
  w.begin_array();
  for (const auto& k : report.valid_keys) {
    w.begin_object();
    w.key("name");
    w.string(k.name);
    w.key("algorithm");
    w.string(k.algorithm);
    w.key("fingerprint");
    w.string(k.fingerprint);
    w.end_object();
  }
  w.end_array();
  w.key("invalid_items");
  w.begin_array();
  for (const auto& i : report.invalid_items) {
    w.begin_object();
    w.key("name");
    w.string(i.name);
    w.key("item_id");
    w.string(i.item_id);
    w.key("reason");
    w.string(i.reason);
    w.end_object();
  }
  w.end_array();
  w.key("summary");
  w.begin_object();
  w.key("total");
  w.integer(report.valid_keys.size() + report.invalid_items.size());
  w.key("valid");
  w.integer(report.valid_keys.size());
  w.key("invalid");
  w.integer(report.invalid_items.size());
  w.end_object();
  w.end_object();
  return w.take() + "\n";
}

std::string ssh_key_debug_report_text(const SshKeyDebugReport& report) {
  std::string text = "SSH Agent Debug Report\n";
  text += base::format_shown("Vault: {} ({})\n", report.vault_name, report.share_id);
  text += fmt::format("\nValid keys ({}):\n", report.valid_keys.size());
  for (const auto& k : report.valid_keys) {
    text += base::format_shown("  {} [{}] {}\n", k.name, k.algorithm, k.fingerprint);
  }
  text += fmt::format("\nInvalid items ({}):\n", report.invalid_items.size());
  for (const auto& i : report.invalid_items) text += base::format_shown("  {} ({}): {}\n", i.name, i.item_id, i.reason);
  text += fmt::format("\nSummary: {} SSH key item(s), {} valid, {} invalid\n",
                      report.valid_keys.size() + report.invalid_items.size(), report.valid_keys.size(),
                      report.invalid_items.size());
  return text;
}

namespace {

asio::awaitable<base::Result<void>> run_load(SshAgentServices services, SshAgentCommand::Load load) {
  const CommandExecutedEvent event("ssh-agent-load");
  co_await emit_telemetry_event(*services.client, event);
  auto loading = load_keys_into_system_agent(*services.client, load.share_id, load.vault_name);
  co_return co_await std::move(loading);
}

asio::awaitable<base::Result<void>> run_daemon(SshAgentDaemonCommand daemon) {
  using C = SshAgentDaemonCommand;
  co_return std::visit(Entries{
                           [](const C::Start& start) { return start_agent_daemon(start); },
                           [](const C::Stop& stop) { return stop_agent_daemon(stop.pid_file); },
                           [](const C::Status& status) { return show_agent_daemon_status(status.pid_file); },
                       },
                       daemon.value);
}

}  // namespace

boost::asio::awaitable<base::Result<void>> run_ssh_agent_command(SessionCommandContext context, SshAgentCommand command) {
  SshAgentServices services{std::move(context.client), std::move(context.store)};
  using C = SshAgentCommand;
  // The flow is made in a statement of its own: g++ 12 destroys the
  // argument objects of a call inside a co_await expression twice.
  auto flow = std::visit(
      Entries{
          [&](C::Start& a) { return run_start(std::move(services), std::move(a)); },
          [&](C::Load& a) { return run_load(std::move(services), std::move(a)); },
          [&](C::Debug& a) { return run_debug(std::move(services), std::move(a)); },
          [&](C::Daemon& a) { return run_daemon(std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli::ssh_agent
