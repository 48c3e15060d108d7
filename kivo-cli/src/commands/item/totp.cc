/*
 * Finds one item by options or by a reference, computes its TOTP codes and prints them. The target
 * and the output format are settled before the item is fetched; then one clock reading serves
 * every code of the run. Computing the codes touches only the fetched content and hands back
 * warnings beside its result. The agent record and the read report follow once there are codes,
 * and printing comes last, so a failed record leaves standard output empty.
 */
#include "commands/item/totp.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>

#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/shown.h"
#include "commands/common/agent_reason.h"
#include "commands/common/item_field.h"
#include "commands/common/item_target.h"
#include "commands/common/user_settings.h"
#include "commands/item/command.h"
#include "kivo/client.h"
#include "kivo/item/fields.h"
#include "kivo/item/get_one.h"
#include "kivo/item/lookup.h"
#include "kivo/item/read_report.h"

namespace kivo::cli {

namespace {

// `time` gives -1 on failure; without the clamp the cast would turn it into 18446744073709551615.
// Such a clock counts as second 0.
std::uint64_t unix_now() {
  const std::time_t now = std::time(nullptr);
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// The share id comes first because both lookups need it. An item id is fetched directly, while a
// title is searched for within the share. The options come by reference and their `field` is left
// alone, since the caller moves it out after this returns.
boost::asio::awaitable<base::Result<Item>> find_totp_item(const ItemCommandContext& ctx,
                                                                            ItemTarget::Options& options) {
  auto vault = co_await share_id_of(ctx.kivo(), options.vault, vault_lookup_context);
  if (!vault) co_return std::unexpected(std::move(vault.error()));
  const std::string share_id = std::move(*vault);
  if (options.item.kind == ItemSelector::Kind::ItemId) {
    auto item = co_await get_item_with_attachments(ctx.kivo(), share_id, options.item.value);
    if (!item) co_return base::fail(std::move(item.error()).context("Error retrieving item"));
    co_return std::move(item->item);
  }
  auto found = co_await find_share_item(ctx.kivo(), share_id, item_title_is(options.item.value));
  // Two layers are unpacked here: a failed result means the listing broke, an empty optional
  // inside a good result means no title matched.
  if (!found) co_return base::fail(std::move(found.error()).context("Error listing items"));
  if (!*found) co_return base::fail(fmt::format("No item found with title: {}", options.item.value));
  co_return std::move(**found);
}

struct TotpTarget {
  Item item;
  // Empty asks for every TOTP entry of the item.
  std::optional<std::string> field;
};

// The item and the field named by the options or by a reference. A
// reference's TOTP output choice is not looked at: this command always
// gives codes.
boost::asio::awaitable<base::Result<TotpTarget>> find_totp_target(const ItemCommandContext& ctx,
                                                                                    ItemTarget target) {
  if (auto* by_reference = std::get_if<ItemTarget::Reference>(&target.value)) {
    auto found = co_await find_referenced_item(ctx, by_reference->reference);
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return TotpTarget{std::move(found->item), std::move(found->reference.field)};
  }
  // `std::get` throws for an alternative other than `Options`, so a further kind of target would
  // need its own branch above.
  auto& options = std::get<ItemTarget::Options>(target.value);
  auto item = co_await find_totp_item(ctx, options);
  if (!item) co_return std::unexpected(std::move(item.error()));
  co_return TotpTarget{std::move(*item), std::move(options.field)};
}

}  // namespace

// The two modes treat failure differently: a named field fails the whole call, while without a
// name a bad entry costs only its own code. The clock value is a parameter, so the same item and
// `now` can be evaluated repeatably.
base::Result<TotpCodes> collect_totp_codes(const ItemData& item, const std::optional<std::string>& field,
                                           std::uint64_t now, std::string& warnings) {
  TotpCodes codes;
  if (field) {
    auto found = find_item_field(item, *field);
    if (!found) return base::fail(fmt::format("Field does not exist: {}", *field));
    if (found->kind != ItemFieldKind::Totp) return base::fail(fmt::format("Field '{}' is not a TOTP field", *field));
    // An empty value is not skipped here as it is in the loop below; it goes to the generator,
    // whose error becomes the result.
    auto code = generate_totp_code_at(found->value.view(), now);
    if (!code) return std::unexpected(std::move(code.error()));
    codes.insert_or_assign(*field, std::move(*code));
    return codes;
  }
  // With entries A (good), B (empty) and C (refused by the generator), the map holds A, `warnings`
  // gains one line for C, and B leaves no trace.
  for (ItemField& f : item_fields(item)) {
    if (f.kind != ItemFieldKind::Totp || f.value.view().empty()) continue;
    auto code = generate_totp_code_at(f.value.view(), now);
    if (!code) {
      warnings += base::format_shown("Warning: Failed to generate TOTP for field '{}': {}\n", f.name,
                                     code.error().message());
      continue;
    }
    codes.insert_or_assign(f.name, std::move(*code));
  }
  // Warnings gathered so far stay with the caller even on this failure.
  if (codes.empty()) return base::fail("No TOTP fields found in this item");
  return codes;
}

// The map is unordered, so neither form promises the item's field order.
base::Result<base::SecretString> format_totp_codes(const TotpCodes& codes, bool json) {
  if (json) {
    base::json::Writer w(base::json::Style::Pretty);
    w.begin_object();
    for (const auto& [name, code] : codes) {
      w.key(name);
      w.string(code.view());
    }
    w.end_object();
    base::SecretString out = w.take_secret();
    out.push_back('\n');
    return out;
  }
  base::SecretString out;
  for (const auto& [name, code] : codes) {
    // The name goes through `format_shown`, the code is appended as it is.
    out.append(base::format_shown("{}: ", name));
    out.append(code.view());
    out.push_back('\n');
  }
  return out;
}

boost::asio::awaitable<base::Result<void>> run_item_totp(const ItemCommandContext& ctx, ItemCommand::Totp args) {
  auto target = co_await item_or_reference_target(ctx, std::move(args.share_id), std::move(args.vault_name),
                                                  std::move(args.item_id), std::move(args.item_title),
                                                  std::move(args.field), std::move(args.uri));
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto format = co_await resolve_output_format(ctx.client->features, args.output, {});
  if (!format) co_return std::unexpected(std::move(format.error()));
  auto found = co_await find_totp_target(ctx, std::move(*target));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A reference into `found`, which must stay unmoved until the last use below.
  const Item& item = found->item;

  std::string warnings;
  auto codes = collect_totp_codes(item.content, found->field, unix_now(), warnings);
  // Written before the result is checked: when every entry fails, the user sees each reason and
  // then the error.
  base::write_stderr(warnings);
  if (!codes) co_return std::unexpected(std::move(codes.error()));

  // A failed record ends the command before any code is printed.
  auto reported = co_await record_agent_action(ctx.kivo(), PatMonitorAction::ItemRead, item.share_id, item.id,
                                               item.content.title);
  if (!reported) co_return std::unexpected(std::move(reported.error()));
  std::vector<std::string> read_ids{item.id};
  // Nothing is taken from this await, so unlike the agent record it does not decide whether codes
  // are printed.
  co_await report_items_read(ctx.kivo(), item.share_id, std::move(read_ids));

  auto text = format_totp_codes(*codes, *format == OutputFormat::Json);
  if (!text) co_return base::fail(std::move(text.error()).context("Error serializing TOTP output"));
  co_return base::write_stdout(text->view());
}

}  // namespace kivo::cli
