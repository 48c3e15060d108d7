/*
 * Prints one item, or one field of it, after a fixed chain of checks and reports. The arguments
 * become a target, the target becomes a share ID and an item ID, and these two drive the policy
 * check, the fetch, the monitor record and the read report. Output comes last, so a refusal or a
 * failed monitor record leaves standard output untouched.
 */
#include "commands/item/view.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "commands/common/agent_reason.h"
#include "commands/common/item_field.h"
#include "commands/common/item_json.h"
#include "commands/common/item_support.h"
#include "commands/common/item_target.h"
#include "commands/common/user_settings.h"
#include "commands/item/command.h"
#include "commands/item/render.h"
#include "kivo/client.h"
#include "kivo/item/read_report.h"
#include "kivo/shares/list.h"
#include "kivo/telemetry/usage_events.h"

namespace kivo::cli {

namespace {

// The one shape both kinds of target are reduced to, so the steps after resolve_target need not
// know how the item was named. An empty `field` means the whole item is shown. `totp_as_uri` can
// be true only for a reference, and `by_reference` later selects the error text of a failed fetch.
struct Viewed {
  std::string share_id;
  std::string item_id;
  std::optional<std::string> field;
  bool totp_as_uri = false;
  bool by_reference = false;
};

boost::asio::awaitable<base::Result<Viewed>> resolve_target(const ItemCommandContext& ctx,
                                                                              ItemTarget target) {
  if (auto* by_reference = std::get_if<ItemTarget::Reference>(&target.value)) {
    auto found = co_await find_referenced_item(ctx, by_reference->reference);
    if (!found) co_return std::unexpected(std::move(found.error()));
    SecretReference& reference = found->reference;
    // The IDs come from the item that was found, not from the text of the reference, so the policy
    // check and the fetch use the resolved item.
    co_return Viewed{std::move(found->item.share_id), std::move(found->item.id), std::move(reference.field),
                     reference.totp == TotpOutput::Uri, true};
  }
  // std::get throws for any alternative other than Options, so a new kind of target needs its own
  // branch above.
  auto& options = std::get<ItemTarget::Options>(target.value);
  // The share has to be known first, because the item is looked up inside it.
  auto share_id = co_await share_id_from_vault_name(ctx, std::move(options.vault));
  if (!share_id) co_return std::unexpected(std::move(share_id.error()));
  auto item_id = co_await resolve_item_id(ctx, *share_id, std::move(options.item));
  if (!item_id) co_return std::unexpected(std::move(item_id.error()));
  co_return Viewed{std::move(*share_id), std::move(*item_id), std::move(options.field), false, false};
}

base::Result<base::SecretString> field_output(const Item& item, const std::string& name, bool totp_as_uri) {
  auto found = find_item_field(item.content, name);
  if (!found) return base::fail(fmt::format("Field does not exist: {}", name));
  base::SecretString out;
  // Only a TOTP field asked for as a code is computed. With `totp_as_uri` set, or for any other
  // kind of field, the stored value is moved out unchanged.
  if (found->kind == ItemFieldKind::Totp && !totp_as_uri) {
    auto code = generate_totp_code(found->value.view());
    if (!code) return std::unexpected(std::move(code.error()));
    out = std::move(*code);
  } else {
    out = std::move(found->value);
  }
  out.push_back('\n');
  return out;
}

}  // namespace

boost::asio::awaitable<base::Result<void>> ensure_item_view_allowed(const ItemCommandContext& ctx,
                                                                    const std::string& share_id) {
  // A share that cannot be retrieved is an error, not a permission, so run_item_view stops before
  // it fetches the item.
  auto share = co_await get_share(ctx.kivo(), share_id);
  if (!share) co_return base::fail(std::move(share.error()).context(fmt::format("Error retrieving share {}", share_id)));
  co_return ensure_share_allows_viewing(*share);
}

base::SecretString format_item_view(const ItemWithAttachments& viewed) {
  const Item& item = viewed.item;
  std::string out;
  // Everything here was written by a member of the vault: shown with its
  // control characters escaped; the note keeps its line breaks.
  out += base::format_shown("- Title: {}\n- ID: {}\n- ShareID: {}\n- Item ID: {}\n", item.content.title, item.id,
                            item.share_id, item.id);
  out += "- Last used: " + format_last_used(item.last_use_time) + "\n";
  if (!item.content.note.empty()) {
    out += base::format_shown("- Note: {}\n", base::shown(item.content.note, base::LineBreaks::Keep));
  }
  out += "------\n";
  // Rendered apart from `out` so that emptiness can be tested: an item without details gets one
  // "------" line instead of two with nothing between them.
  base::SecretString details = render_item_content(item.content);
  if (!details.view().empty()) {
    out += details.view();
    out += "\n------\n";
  }
  if (!viewed.attachments.empty()) {
    out += "- Attachments:\n";
    for (const ItemAttachment& a : viewed.attachments) {
      // The size is text made by format_size, so it is passed verbatim, while name, type and ID go
      // through the escaping.
      out += base::format_shown(
          "--- Attachment name: {}\n--- Attachment size: {}\n--- Attachment type: {}\n--- Attachment ID: {}\n\n",
          a.content.name, base::verbatim(format_size(a.size)), a.content.mime_type, a.id);
    }
  }
  return base::SecretString::take(std::move(out));
}

boost::asio::awaitable<base::Result<void>> run_item_view(const ItemCommandContext& ctx, ItemCommand::View args) {
  auto target = co_await item_or_reference_target(ctx, std::move(args.share_id), std::move(args.vault_name),
                                                  std::move(args.item_id), std::move(args.item_title),
                                                  std::move(args.field), std::move(args.uri));
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Settled before the event is sent and the item fetched. A failure here also ends a view of a
  // single field, although that view ignores the format.
  auto format = co_await resolve_output_format(ctx.client->features, args.output, {});
  if (!format) co_return std::unexpected(std::move(format.error()));
  // Must be read before `target` is moved into resolve_target below.
  const bool by_reference = std::holds_alternative<ItemTarget::Reference>(target->value);
  const CommandExecutedEvent event(by_reference ? "item-view-uri" : "item-view-args");
  co_await emit_telemetry_event(ctx.kivo(), event);

  auto viewed = co_await resolve_target(ctx, std::move(*target));
  if (!viewed) co_return std::unexpected(std::move(viewed.error()));
  auto allowed = co_await ensure_item_view_allowed(ctx, viewed->share_id);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto item = co_await get_item_with_attachments(ctx.kivo(), viewed->share_id, viewed->item_id);
  if (!item) {
    co_return base::fail(
        std::move(item.error()).context(viewed->by_reference ? "Error fetching item details" : "Error retrieving item"));
  }
  // Needs the title, so it can only follow the fetch, and it must precede every write: when the
  // record fails, nothing is shown.
  auto reported = co_await record_agent_action(ctx.kivo(), PatMonitorAction::ItemRead, viewed->share_id,
                                               viewed->item_id, item->item.content.title);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  std::vector<std::string> read_ids{viewed->item_id};
  co_await report_items_read(ctx.kivo(), viewed->share_id, std::move(read_ids));

  // Tested before the format, so a field requested together with Json is still printed as its bare
  // value and a line feed.
  if (viewed->field) {
    auto out = field_output(item->item, *viewed->field, viewed->totp_as_uri);
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return base::write_stdout(out->view());
  }
  if (*format == OutputFormat::Json) {
    base::SecretString json = write_item_with_attachments(*item);
    // The JSON text gets its line feed here; format_item_view ends its own lines.
    json.push_back('\n');
    co_return base::write_stdout(json.view());
  }
  co_return base::write_stdout(format_item_view(*item).view());
}

}  // namespace kivo::cli
