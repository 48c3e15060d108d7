// `item alias create`: an alias item in the chosen vault (else the stored
// default vault), printed as its address or as {"id", "alias"}.
#include "kivo/item/alias.h"

#include <unistd.h>

#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "commands/common/item_target.h"
#include "commands/common/user_settings.h"
#include "commands/item/command.h"
#include "commands/item/output.h"
#include "kivo/client.h"

namespace kivo::cli {

// Both forms end with a line break: the plain one has it in its format string, the JSON one gets
// it after the writer's text is taken.
std::string format_created_alias(const CreatedAlias& alias, bool json) {
  if (!json) return base::format_shown("{}\n", alias.alias_email);
  base::json::Writer w(base::json::Style::Pretty);
  w.begin_object();
  w.key("id");
  w.string(alias.item_id);
  w.key("alias");
  w.string(alias.alias_email);
  w.end_object();
  return w.take() + "\n";
}

// The alias is requested last, so a vault that cannot be resolved ends the command before anything
// is created. Errors of each step are returned without added context.
boost::asio::awaitable<base::Result<void>> run_item_alias_create(const ItemCommandContext& ctx,
                                                                 AliasCommand::Create args) {
  // Works on the two options in place and must run before the selector is made, because that step
  // moves both of them out of args.
  auto defaulted = co_await fill_default_vault(ctx.client->features, args.share_id, args.vault_name, std::nullopt);
  if (!defaulted) co_return std::unexpected(std::move(defaulted.error()));
  auto vault = vault_selector_from_options(std::move(args.share_id), std::move(args.vault_name));
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto share_id = co_await share_id_from_vault_name(ctx, std::move(*vault));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto created = co_await create_alias(ctx.kivo(), std::move(*share_id), std::move(args.prefix));
  if (!created) co_return std::unexpected(std::move(created.error()));
  // The alias already exists at this point; a failed write is still returned as the command's
  // error.
  co_return base::write_stdout(format_created_alias(*created, args.output == OutputFormat::Json));
}

}  // namespace kivo::cli
