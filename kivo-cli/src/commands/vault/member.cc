#include "commands/vault/member.h"

#include <unistd.h>

#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "cli/entries.h"
#include "commands/common/share_role.h"
#include "commands/common/vault_selector.h"
#include "kivo/permission/role.h"
#include "kivo/vaults/members.h"

namespace kivo::cli {

namespace {

boost::asio::awaitable<base::Result<std::string>> chosen_vault(const KivoClient& client,
                                                               std::optional<std::string> share_id,
                                                               std::optional<std::string> vault_name) {
  auto selector = vault_selector_from_args(std::move(share_id), std::move(vault_name));
  if (!selector) co_return std::unexpected(std::move(selector.error()));
  co_return co_await share_id_of(client, std::move(*selector), vault_lookup_context);
}

boost::asio::awaitable<base::Result<void>> run_list(const KivoClient& client, VaultMemberCommand::List list) {
  auto share_id = co_await chosen_vault(client, std::move(list.share_id), std::move(list.vault_name));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto members = co_await list_share_members(client, std::move(*share_id));
  if (!members) co_return base::fail(std::move(members.error()).context("Error retrieving vault members"));
  co_return base::write_stdout(format_vault_members(*members, list.output == OutputFormat::Json));
}

boost::asio::awaitable<base::Result<void>> run_update(const KivoClient& client, VaultMemberCommand::Update update) {
  auto share_id = co_await chosen_vault(client, std::move(update.share_id), std::move(update.vault_name));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto changed = co_await update_share_member_role(client, std::move(*share_id), std::move(update.member_share_id),
                                                   share_role_from_arg(update.role));
  if (!changed) co_return base::fail(std::move(changed.error()).context("Error updating vault member"));
  co_return base::write_stdout("Successfully updated member role\n");
}

boost::asio::awaitable<base::Result<void>> run_remove(const KivoClient& client, VaultMemberCommand::Remove remove) {
  auto share_id = co_await chosen_vault(client, std::move(remove.share_id), std::move(remove.vault_name));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto removed = co_await remove_share_member(client, std::move(*share_id), std::move(remove.member_share_id));
  if (!removed) co_return base::fail(std::move(removed.error()).context("Error removing vault member"));
  co_return base::write_stdout("Successfully removed member from vault\n");
}

}  // namespace

std::string format_vault_members(const std::vector<api::ShareMember>& members, bool json) {
  if (json) return share_members_json(members) + "\n";
  std::string out;
  for (const api::ShareMember& m : members) {
    out += base::format_shown("- {}: {}\n", m.email, share_role_display(m.role));
  }
  return out;
}

boost::asio::awaitable<base::Result<void>> run_vault_member_command(const KivoClient& client,
                                                                    VaultMemberCommand command) {
  using C = VaultMemberCommand;
  auto flow = std::visit(
      Entries{
          [&](C::List& a) { return run_list(client, std::move(a)); },
          [&](C::Update& a) { return run_update(client, std::move(a)); },
          [&](C::Remove& a) { return run_remove(client, std::move(a)); },
      },
      command.value);
  co_return co_await std::move(flow);
}

}  // namespace kivo::cli
