#include "commands/vault/command.h"

#include <unistd.h>

#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "cli/entries.h"
#include "commands/common/agent_reason.h"
#include "commands/common/item_target.h"
#include "commands/common/share_role.h"
#include "commands/common/user_settings.h"
#include "commands/common/vault_selector.h"
#include "commands/vault/member.h"
#include "kivo/client.h"
#include "kivo/invites/groups.h"
#include "kivo/invites/share.h"
#include "kivo/permission/permission.h"
#include "kivo/vaults/create.h"
#include "kivo/vaults/delete.h"
#include "kivo/vaults/list.h"
#include "kivo/vaults/transfer.h"
#include "kivo/vaults/update.h"

namespace kivo::cli {

namespace {

// An agent session states its reason before a rename and reports the rename
// after it (tests give their own services).
VaultCommandServices with_defaults(VaultCommandServices services) {
  if (!services.check_agent_reason) {
    services.check_agent_reason = [](const KivoClient& client) -> boost::asio::awaitable<base::Result<void>> {
      co_return check_agent_reason(client);
    };
  }
  if (!services.record_vault_update) {
    services.record_vault_update = [](const KivoClient& client,
                                      std::string share_id) -> boost::asio::awaitable<base::Result<void>> {
      auto report = record_agent_item_action(client, PatMonitorAction::VaultUpdate, std::move(share_id), std::nullopt);
      co_return co_await std::move(report);
    };
  }
  return services;
}

boost::asio::awaitable<base::Result<void>> run_list(const KivoClient& client, VaultCommand::List list) {
  auto format = co_await resolve_output_format(client.features, list.output, {});
  if (!format) co_return std::unexpected(std::move(format.error()));
  auto vaults = co_await list_vaults(client);
  if (!vaults) co_return base::fail(std::move(vaults.error()).context("Error listing vaults"));
  std::vector<VaultOutput> outputs;
  for (OpenedVault& v : *vaults) outputs.push_back(vault_output_from_opened_vault(std::move(v)));
  co_return base::write_stdout(format_vaults(outputs, *format == OutputFormat::Json));
}

boost::asio::awaitable<base::Result<void>> run_create(const KivoClient& client, VaultCommand::Create create) {
  auto name = ensure_vault_name(std::move(create.name));
  if (!name) co_return base::fail(std::move(name.error()).context("invalid args for create vault"));
  CreateVaultPermissionCheck check = [](const KivoClient& c) -> boost::asio::awaitable<base::Result<void>> {
    co_return co_await check_permission(c, PermissionOperation::of(PermissionOperation::Kind::CreateVault));
  };
  auto created = co_await create_vault(client, std::move(*name), check);
  if (!created) co_return base::fail(std::move(created.error()).context("error creating vault"));
  co_return base::write_stdout(base::format_shown("{}\n", created->share_id));
}

boost::asio::awaitable<base::Result<void>> run_update(const KivoClient& client, VaultCommand::Update update,
                                                      const VaultCommandServices& services) {
  auto selector = vault_selector_from_args(std::move(update.share_id), std::move(update.vault_name));
  if (!selector) co_return std::unexpected(std::move(selector.error()));
  if (auto reason = co_await services.check_agent_reason(client); !reason) co_return reason;
  auto share_id = co_await share_id_of(client, std::move(*selector), vault_lookup_context);
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto name = ensure_vault_name(std::move(update.name));
  if (!name) co_return base::fail(std::move(name.error()).context("invalid args for update vault"));
  auto updated = co_await update_vault(client, *share_id, std::move(*name));
  if (!updated) co_return base::fail(std::move(updated.error()).context("error updating vault"));
  if (auto reported = co_await services.record_vault_update(client, *share_id); !reported) co_return reported;
  co_return base::write_stdout("Updated vault\n");
}

boost::asio::awaitable<base::Result<void>> run_delete(const KivoClient& client, VaultCommand::Delete del) {
  auto selector = vault_selector_from_args(std::move(del.share_id), std::move(del.vault_name));
  if (!selector) co_return std::unexpected(std::move(selector.error()));
  auto share_id = co_await share_id_of(client, std::move(*selector), vault_lookup_context);
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto deleted = co_await delete_vault(client, std::move(*share_id));
  if (!deleted) co_return base::fail(std::move(deleted.error()).context("Error deleting vault"));
  co_return base::write_stdout("Vault deleted successfully\n");
}

boost::asio::awaitable<base::Result<void>> run_share(const KivoClient& client, VaultCommand::Share share) {
  auto selector = vault_selector_from_args(std::move(share.share_id), std::move(share.vault_name));
  if (!selector) co_return std::unexpected(std::move(selector.error()));
  auto recipient =
      member_target_from_args(std::move(share.email), std::move(share.group_id), std::move(share.group_name));
  if (!recipient) co_return std::unexpected(std::move(recipient.error()));
  auto share_id = co_await share_id_of(client, std::move(*selector), vault_lookup_context);
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  const api::ShareRole role = share_role_from_arg(share.role);
  if (recipient->kind == MemberTarget::Kind::Email) {
    auto shared = co_await share_vault(client, std::move(*share_id), std::move(recipient->value), role);
    if (!shared) co_return base::fail(std::move(shared.error()).context("Error sharing vault"));
    co_return base::Result<void>{};
  }
  GroupSelector group_selector{
      recipient->kind == MemberTarget::Kind::GroupId ? GroupSelector::Kind::Id : GroupSelector::Kind::Name,
      std::move(recipient->value)};
  auto group = co_await find_group(client, std::move(group_selector));
  if (!group) co_return base::fail(std::move(group.error()).context("Error finding group"));
  auto shared = co_await share_vault_with_group(client, std::move(*share_id), *group, role);
  if (!shared) co_return base::fail(std::move(shared.error()).context("Error sharing vault with group"));
  co_return base::write_stdout(base::format_shown("Vault shared with group {}\n", group->name));
}

boost::asio::awaitable<base::Result<void>> run_transfer(const KivoClient& client, VaultCommand::Transfer transfer) {
  auto selector = vault_selector_from_args(std::move(transfer.share_id), std::move(transfer.vault_name));
  if (!selector) co_return std::unexpected(std::move(selector.error()));
  auto share_id = co_await share_id_of(client, std::move(*selector), vault_lookup_context);
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto moved = co_await transfer_vault_ownership(client, std::move(*share_id), std::move(transfer.member_share_id));
  if (!moved) co_return base::fail(std::move(moved.error()).context("Error transferring vault ownership"));
  co_return base::Result<void>{};
}

}  // namespace

VaultOutput vault_output_from_opened_vault(OpenedVault vault) {
  return VaultOutput{std::move(vault.content.name), vault.vault_id, vault.share_id};
}

std::string format_vaults(const std::vector<VaultOutput>& vaults, bool json) {
  if (!json) {
    std::string out;
    for (const VaultOutput& v : vaults) out += base::format_shown("- [{}]: {}\n", v.share_id, v.name);
    return out;
  }
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("vaults");
  w.begin_array();
  for (const VaultOutput& v : vaults) base::json::write_record(w, v);
  w.end_array();
  w.end_object();
  return w.take() + "\n";
}

boost::asio::awaitable<base::Result<void>> run_vault_command(SessionCommandContext context, VaultCommand command) {
  VaultCommandServices services = with_defaults({});
  const KivoClient& c = *context.client;
  using C = VaultCommand;
  auto flow = std::visit(
      Entries{
          [&](C::List& a) { return run_list(c, a); },
          [&](C::Create& a) { return run_create(c, std::move(a)); },
          [&](C::Update& a) { return run_update(c, std::move(a), services); },
          [&](C::Member& a) { return run_vault_member_command(c, std::move(a)); },
          [&](C::Delete& a) { return run_delete(c, std::move(a)); },
          [&](C::Share& a) { return run_share(c, std::move(a)); },
          [&](C::Transfer& a) { return run_transfer(c, std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
