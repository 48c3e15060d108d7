// `item update`: named fields of one item changed and stored as a new
// revision over the one they were read from.
#include <fmt/format.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/process.h"
#include "commands/common/agent_reason.h"
#include "commands/common/user_settings.h"
#include "commands/item/command.h"
#include "commands/item/field_edit.h"
#include "commands/common/item_target.h"
#include "kivo/crypto/symmetric.h"
#include "kivo/item/create.h"
#include "kivo/item/get_one.h"
#include "kivo/item/open.h"
#include "kivo/item/update.h"
#include "kivo/permission/permission.h"
#include "kivo/api/answer.h"
#include "kivo/client.h"

namespace kivo::cli {

namespace {

constexpr std::string_view kUpdateLog = "kivo_cli::commands::item::update";

// Seals `edited` with the item's own key over `revision`, the revision it
// was read from, and sends it: should another writer have stored a newer
// one meanwhile, the service refuses the write instead of losing theirs.
// Every failure before the service took it leaves the item as it was.
boost::asio::awaitable<base::Result<void>> store_edited_item(const ItemCommandContext& ctx,
                                                             const std::string& share_id, const std::string& item_id,
                                                             const api::ItemRevision& revision,
                                                             const ItemData& edited) {
  const KivoClient& client = ctx.kivo();
  auto permission = check_permission(
      client, PermissionOperation::on_item(PermissionOperation::Kind::UpdateItem, share_id, item_id));
  if (auto allowed = co_await std::move(permission); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto open = open_item_key(client, share_id, revision);
  auto item_key = co_await std::move(open);
  if (!item_key) co_return base::fail(std::move(item_key.error()).context("Error getting item key"));

  auto result = [&]() -> base::Result<api::UpdateItemRequest> {
    auto blob = decode_base64(revision.content);
    if (!blob) return base::fail(std::move(blob.error()).context("Error decoding original item content"));
    auto stored = decrypt_symmetric(*blob, item_key->key.span(), EncryptionTagKind::ItemContent);
    if (!stored) {
      LOG_ERROR(kUpdateLog, "Error decrypting original revision content: {}", stored.error().message());
      return base::fail("Error decrypting original revision content");
    }
    auto content = encode_edited_item_content(stored->span(), edited);
    if (!content) return base::fail(std::move(content.error()).context("Error updating item contents"));
    auto sealed = item_content_encryption_error(
        encrypt_symmetric(content->span(), item_key->key.span(), EncryptionTagKind::ItemContent));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return api::UpdateItemRequest{item_key->key_rotation, revision.revision, base::base64_encode(*sealed),
                                  kItemContentFormatVersion};
  }();
  zeroize_secret_bytes(*item_key);
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto send = send_update_item_request(client, share_id, item_id, std::move(*result));
  if (auto sent = co_await std::move(send); !sent) co_return std::unexpected(std::move(sent.error()));
  auto emit = emit_item_updated(client, edited);
  co_await std::move(emit);
  co_return base::Result<void>{};
}

}  // namespace

boost::asio::awaitable<base::Result<void>> run_item_update(const ItemCommandContext& ctx, ItemCommand::Update args) {
  auto filled =
      co_await fill_default_vault(ctx.client->features, args.share_id, args.vault_name, kNoDefaultVaultMessage);
  if (!filled) co_return std::unexpected(std::move(filled.error()));
  auto vault = vault_selector_from_options(std::move(args.share_id), std::move(args.vault_name));
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  auto item_selector = item_selector_from_args(std::move(args.item_id), std::move(args.item_title));
  if (!item_selector) co_return std::unexpected(std::move(item_selector.error()));
  api::ExtraFieldKind type = api::ExtraFieldKind::Text;
  if (args.field_type) {
    auto parsed = api::parse_extra_field_type(*args.field_type);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    type = *parsed;
  }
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

  ItemData& item = fetched->item.content;
  std::uint32_t updated = 0, created = 0;
  for (const auto& a : assignments) {
    auto set = set_item_field_typed(item, a.name, a.value, type);
    if (!set) co_return base::fail(fmt::format("Error updating field '{}': {}", a.name, set.error().message()));
    if (*set) {
      ++created;
      base::write_all(STDOUT_FILENO, fmt::format("Created new custom field: {}\n", a.name));
    } else {
      ++updated;
      base::write_all(STDOUT_FILENO, fmt::format("Updated field: {}\n", a.name));
    }
  }

  auto store = store_edited_item(ctx, *share, *item_id, fetched->revision, item);
  if (auto stored = co_await std::move(store); !stored) {
    co_return base::fail(std::move(stored.error()).context("Error updating item"));
  }
  auto report = record_agent_item_action(ctx.kivo(), PatMonitorAction::ItemUpdate, *share, *item_id);
  if (auto reported = co_await std::move(report); !reported) co_return std::unexpected(std::move(reported.error()));
  base::write_all(STDERR_FILENO,
                  fmt::format("Item updated successfully: {} field(s) updated, {} custom field(s) created\n", updated,
                              created));
  co_return base::Result<void>{};
}

}  // namespace kivo::cli
