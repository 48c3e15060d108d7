/*
 * Moves items into the trash and back out, as a bulk operation driven by two hooks. The first
 * fetches an entry's item, checks its state and yields the payload with its current revision
 * number; the second posts a chunk of payloads for one share. The direction is a single `untrash`
 * flag that both hooks receive, so the state check and the endpoint agree. Single-item calls go
 * through the same path with a list of one.
 */
#include "kivo/item/trash.h"

#include <fmt/format.h>

#include "kivo/api/answer.h"
#include "kivo/api/error.h"
#include "kivo/api/item.h"
#include "kivo/client_access.h"
#include "kivo/item/get_one.h"
#include "kivo/item/list.h"
#include "kivo/item/open.h"

namespace kivo {

namespace {

// What one entry contributes to a chunk: its position as given by the bulk run, the item id, and
// the revision number read during preparation.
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
  // Trashing needs an active item and untrashing a trashed one. Trashing an item that is already
  // trashed therefore fails here, and no payload is made for it.
  const ItemState required = untrash ? ItemState::Trashed : ItemState::Active;
  if (*state != required) {
    co_return base::fail(fmt::format("Item must be in {} state to be trashed. Current state: {}",
                                     state_text(required), state_text(*state)));
  }
  // The item's content is not needed; the request names just its id and this number.
  co_return revision->revision;
}

// The entry's payload: its item fetched afresh, in the state the direction
// needs.
boost::asio::awaitable<base::Result<TrashPayload>> prepare_payload(const KivoClient& client,
                                                                   const BulkItemEntry& entry, std::size_t index,
                                                                   bool untrash) {
  auto prepare = prepare_entry(client, entry, untrash);
  auto revision = co_await std::move(prepare);
  if (!revision) {
    const std::string_view op = untrash ? "untrash" : "trash";
    co_return base::fail(std::move(revision.error()).context(fmt::format("Error creating {} item request", op)));
  }
  co_return TrashPayload{index, entry.item_id, *revision};
}

// Sends one request for the whole chunk, so a failure is returned once for the chunk and not per
// item. The share id goes into the path, which means that all payloads in the chunk must belong to
// that share.
boost::asio::awaitable<base::Result<BulkHooks<TrashPayload>::Values>> send_chunk(
    const KivoClient& client, const std::string& share_id, const std::vector<TrashPayload>& chunk, bool untrash) {
  const std::string_view op = untrash ? "untrash" : "trash";
  api::TrashItemsRequest body;
  for (const auto& p : chunk) body.items.push_back({p.item_id, p.revision});
  auto request = untrash ? tavik::new_request(tavik::Method::Post, "/kivo/v1/share/{}/item/untrash", {share_id})
                         : tavik::new_request(tavik::Method::Post, "/kivo/v1/share/{}/item/trash", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context(fmt::format("Failed to send {} item request", op)));
  auto sent = co_await send_api_request(client, tavik::set_json_body(std::move(*request), body));
  if (!sent) co_return base::fail(std::move(sent.error()).context(fmt::format("Failed to send {} item request", op)));
  auto code = check_code_answer(std::move(sent), StatusForm::Number);
  if (!code) co_return std::unexpected(std::move(code.error()));
  // The answer carries no per-item data to hand on; an empty Values reports success.
  co_return BulkHooks<TrashPayload>::Values{};
}

}  // namespace

// Both hooks hold `client` by reference, and the run is given `entries` and `hooks`, which live in
// this coroutine's frame. Awaiting the run here keeps them alive until it has finished.
boost::asio::awaitable<std::vector<BulkItemResult>> update_items_trash_state(const KivoClient& client,
                                                                             std::vector<BulkItemEntry> entries,
                                                                             bool untrash) {
  BulkHooks<TrashPayload> hooks;
  // The lambda is not a coroutine itself: it passes its captures on and returns the awaitable, so
  // the coroutine does not depend on the closure's copy of `untrash`.
  hooks.prepare = [&client, untrash](const BulkItemEntry& entry, std::size_t index) {
    return prepare_payload(client, entry, index, untrash);
  };
  hooks.send = [&client, untrash](const std::string& share_id, std::vector<TrashPayload>& chunk) {
    return send_chunk(client, share_id, chunk, untrash);
  };
  auto run = run_bulk_operation(client, entries, hooks);
  auto results = co_await std::move(run);
  // Without a `begin` hook the run never fails as a whole.
  co_return std::move(*results);
}

namespace {

// Runs the bulk path for a single entry and reduces its result list to one success or error. The
// ids are taken by value, so they can be moved into the entry.
boost::asio::awaitable<base::Result<void>> one_entry(const KivoClient& client, std::string share_id,
                                                     std::string item_id, bool untrash) {
  std::vector<BulkItemEntry> entries;
  entries.push_back({std::move(share_id), std::move(item_id)});
  auto run = update_items_trash_state(client, std::move(entries), untrash);
  auto result = first_bulk_result(co_await std::move(run));
  // Any value in the result is dropped; callers learn just whether it worked.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return base::Result<void>{};
}

}  // namespace

// Fails if the item is not active when it is fetched.
boost::asio::awaitable<base::Result<void>> trash_item(const KivoClient& client, std::string share_id,
                                                      std::string item_id) {
  co_return co_await one_entry(client, std::move(share_id), std::move(item_id), false);
}

// Fails if the item is not trashed when it is fetched.
boost::asio::awaitable<base::Result<void>> untrash_item(const KivoClient& client, std::string share_id,
                                                        std::string item_id) {
  co_return co_await one_entry(client, std::move(share_id), std::move(item_id), true);
}

}  // namespace kivo
