// `item update`: named fields of one item changed and stored as a new
// revision over the one they were read from.
#include "kivo/item/update.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/output.h"
#include "base/process.h"
#include "base/try_void.h"
#include "commands/common/agent_reason.h"
#include "commands/common/item_target.h"
#include "commands/common/user_settings.h"
#include "commands/item/command.h"
#include "commands/item/field_edit.h"
#include "kivo/client.h"
#include "kivo/item/get_one.h"

namespace kivo::cli {

// Runs in three stages: all arguments are parsed, then the item is fetched and edited in memory,
// then one store sends every edit together. A failure in the first two stages leaves the stored
// item as it was.
boost::asio::awaitable<base::Result<void>> run_item_update(const ItemCommandContext& ctx, ItemCommand::Update args) {
  auto filled =
      co_await fill_default_vault(ctx.client->features, args.share_id, args.vault_name, kNoDefaultVaultMessage);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  auto vault = vault_selector_from_options(std::move(args.share_id), std::move(args.vault_name));
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto item_selector = item_selector_from_args(std::move(args.item_id), std::move(args.item_title));
  if (!item_selector) co_return std::unexpected(std::move(item_selector.error()));
  // One type serves all assignments of the call; without `--field-type` style input it stays text.
  api::ExtraFieldKind type = api::ExtraFieldKind::Text;
  if (args.field_type) {
    auto parsed = api::parse_extra_field_type(*args.field_type);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    type = *parsed;
  }
  // Parsed completely before any lookup, so a malformed third assignment stops the command before
  // the first is applied.
  std::vector<FieldAssignment> assignments;
  for (const auto& text : args.fields) {
    auto assignment = parse_field_assignment(text);
    if (!assignment) co_return std::unexpected(std::move(assignment.error()));
    assignments.push_back(std::move(*assignment));
  }
  if (assignments.empty()) {
    co_return base::fail("No fields to update. Use --field to specify at least one field to update");
  }
  if (auto reason = check_agent_reason(ctx.kivo()); !reason) co_return std::unexpected(std::move(reason.error()));

  auto share = co_await share_id_from_vault_name(ctx, std::move(*vault));
  if (!share) co_return std::unexpected(std::move(share.error()));
  auto item_id = co_await resolve_item_id(ctx, *share, std::move(*item_selector));
  if (!item_id) co_return std::unexpected(std::move(item_id.error()));
  auto fetched = co_await get_item_with_attachments(ctx.kivo(), *share, *item_id);
  if (!fetched) co_return base::fail(std::move(fetched.error()).context("Error retrieving item"));

  // An alias of the fetched content: the edits below change it in place, and the same object is
  // stored.
  ItemData& item = fetched->item.content;
  // These count assignments, not distinct fields; naming one field twice adds two to their sum.
  std::uint32_t updated = 0, created = 0;
  for (const auto& a : assignments) {
    // Assignments apply in the order given, each seeing the edits before it. An error returns
    // before the store, so earlier edits are dropped even if their lines were already printed.
    auto set = set_item_field_typed(item, a.name, a.value, type);
    if (!set) co_return base::fail(fmt::format("Error updating field '{}': {}", a.name, set.error().message()));
    // True means the field was created, false that an existing one was changed.
    if (*set) {
      ++created;
      KIVO_CO_TRY_VOID(base::write_stdout(fmt::format("Created new custom field: {}\n", a.name)));
    } else {
      ++updated;
      KIVO_CO_TRY_VOID(base::write_stdout(fmt::format("Updated field: {}\n", a.name)));
    }
  }

  // The revision that came with the fetched content goes along, tying the edits to the state they
  // were made on.
  auto store = update_item(ctx.kivo(), *share, *item_id, fetched->revision, item);
  if (auto stored = co_await std::move(store); !stored) {
    co_return base::fail(std::move(stored.error()).context("Error updating item"));
  }
  auto report = record_agent_item_action(ctx.kivo(), PatMonitorAction::ItemUpdate, *share, *item_id);
  if (auto reported = co_await std::move(report); !reported) co_return std::unexpected(std::move(reported.error()));
  // The summary goes to standard error, apart from the per-field lines on standard output. Two
  // changed fields and one new one read "2 field(s) updated, 1 custom field(s) created".
  base::write_stderr(
      fmt::format("Item updated successfully: {} field(s) updated, {} custom field(s) created\n", updated, created));
  co_return base::Result<void>{};
}

}  // namespace kivo::cli
