// `item delete`: one item removed for good, without the trash.
#include "kivo/item/delete.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/output.h"
#include "base/process.h"
#include "commands/common/agent_reason.h"
#include "commands/item/command.h"

namespace kivo::cli {

boost::asio::awaitable<base::Result<void>> run_item_delete(const ItemCommandContext& ctx, ItemCommand::Delete args) {
  // The monitor hears of the deletion first: an agent whose report fails
  // deletes nothing.
  auto report = record_agent_item_action(ctx.kivo(), PatMonitorAction::ItemSoftDelete, args.share_id, args.item_id);
  auto reported = co_await std::move(report);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  auto deletion = delete_item(ctx.kivo(), args.share_id, args.item_id);
  auto deleted = co_await std::move(deletion);
  if (!deleted) co_return base::fail(std::move(deleted.error()).context("Error deleting item"));
  co_return base::write_stdout(fmt::format("Item {} deleted successfully\n", args.item_id));
}

}  // namespace kivo::cli
