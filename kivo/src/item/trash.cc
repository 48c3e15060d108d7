#include "kivo/item/trash.h"

#include <fmt/format.h>

#include "kivo/api/error.h"
#include "kivo/api/item.h"
#include "kivo/item/get_one.h"
#include "kivo/item/list.h"
#include "kivo/item/open.h"
#include "kivo/api/answer.h"

namespace kivo {

namespace {

struct TrashPayload {
  std::size_t index = 0;
  std::string item_id;
  std::uint64_t revision = 0;
};

std::string_view state_text(ItemState state) { return state == ItemState::Active ? "Active" : "Trashed"; }

boost::asio::awaitable<base::Result<std::uint64_t>> prepare_entry(const KivoClient& client,
                                                                  const BulkItemEntry& entry, bool untrash) {
  auto fetch = fetch_item_revision(client, entry.share_id, entry.item_id);
  auto revision = co_await std::move(fetch);
  if (!revision) co_return base::fail(std::move(revision.error()).context("Error fetching item"));
  auto state = item_state_from_i32(revision->state);
  if (!state) co_return base::fail(std::move(state.error()).context("Invalid item state"));
  const ItemState required = untrash ? ItemState::Trashed : ItemState::Active;
  if (*state != required) {
    co_return base::fail(fmt::format("Item must be in {} state to be trashed. Current state: {}",
                                     state_text(required), state_text(*state)));
  }
  co_return revision->revision;
}

boost::asio::awaitable<base::Result<void>> send_chunk(const KivoClient& client, const std::string& share_id,
                                                      const std::vector<TrashPayload>& chunk, bool untrash) {
  const std::string_view op = untrash ? "untrash" : "trash";
  api::TrashItemsRequest body;
  for (const auto& p : chunk) body.items.push_back({p.item_id, p.revision});
  auto request = untrash ? tavik::new_request(tavik::Method::Post, "/kivo/v1/share/{}/item/untrash", {share_id})
                         : tavik::new_request(tavik::Method::Post, "/kivo/v1/share/{}/item/trash", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context(fmt::format("Failed to send {} item request", op)));
  auto sent = co_await client.send_api_request(tavik::set_json_body(std::move(*request), body));
  if (!sent) co_return base::fail(std::move(sent.error()).context(fmt::format("Failed to send {} item request", op)));
  co_return check_code_answer(std::move(sent), StatusForm::Number);
}

}  // namespace

boost::asio::awaitable<std::vector<BulkItemResult>> update_items_trash_state(const KivoClient& client,
                                                                             std::vector<BulkItemEntry> entries,
                                                                             bool untrash) {
  const std::string_view op = untrash ? "untrash" : "trash";
  auto results = empty_result_slots(entries.size());
  const auto marks = find_duplicate_entries(entries);
  auto permissions = check_bulk_item_permissions(client, entries, marks, results);
  const auto allowed = co_await std::move(permissions);

  std::vector<std::pair<std::string, TrashPayload>> pairs;
  for (std::size_t index : allowed) {
    auto prepare = prepare_entry(client, entries[index], untrash);
    auto revision = co_await std::move(prepare);
    if (!revision) {
      results[index] = std::unexpected(std::move(revision.error()).context(fmt::format("Error creating {} item request", op)));
      continue;
    }
    pairs.emplace_back(entries[index].share_id, TrashPayload{index, entries[index].item_id, *revision});
  }

  for (auto& group : group_items_by_share(std::move(pairs))) {
    bool changed = false;
    for (const auto& chunk : chunk_list<TrashPayload>(group.payloads, kBulkChunkSize)) {
      auto send = send_chunk(client, group.share_id, chunk, untrash);
      auto sent = co_await std::move(send);
      if (sent) {
        changed = true;
        continue;
      }
      fail_chunk(results, chunk, std::move(sent.error()));
    }
    if (changed) {
      auto invalidate = invalidate_items_cache(client, group.share_id);
      co_await std::move(invalidate);
    }
  }
  merge_batch_results(results, marks);
  co_return results;
}

namespace {

boost::asio::awaitable<base::Result<void>> one_entry(const KivoClient& client, std::string share_id,
                                                     std::string item_id, bool untrash) {
  std::vector<BulkItemEntry> entries;
  entries.push_back({std::move(share_id), std::move(item_id)});
  auto run = update_items_trash_state(client, std::move(entries), untrash);
  auto result = first_bulk_result(co_await std::move(run));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return base::Result<void>{};
}

}  // namespace

boost::asio::awaitable<base::Result<void>> trash_item(const KivoClient& client, std::string share_id,
                                                      std::string item_id) {
  co_return co_await one_entry(client, std::move(share_id), std::move(item_id), false);
}

boost::asio::awaitable<base::Result<void>> untrash_item(const KivoClient& client, std::string share_id,
                                                        std::string item_id) {
  co_return co_await one_entry(client, std::move(share_id), std::move(item_id), true);
}

}  // namespace kivo
