/*
 * Deletes items through the bulk runner, which is given two hooks. The prepare hook fetches an
 * entry's current revision and opens the item to learn its kind; the send hook deletes one chunk
 * of prepared entries from one share in a single request. The revision goes into that request,
 * while the kind serves only the usage events sent afterwards. Deleting a single item is a bulk
 * run with one entry.
 */
#include "kivo/item/delete.h"

#include <fmt/format.h>

#include "kivo/api/answer.h"
#include "kivo/client_access.h"
#include "kivo/item/get_one.h"
#include "kivo/item/list.h"
#include "kivo/item/open.h"
#include "kivo/telemetry/usage_events.h"

namespace kivo {

namespace {

// What the prepare hook hands to the send hook. index is the entry's position as the runner gave
// it.
struct DeletePayload {
  std::size_t index = 0;
  std::string item_id;
  std::uint64_t revision = 0;
  api::ItemContentKind kind = api::ItemContentKind::Note;
};

boost::asio::awaitable<base::Result<DeletePayload>> prepare_entry(const KivoClient& client,
                                                                  const BulkItemEntry& entry, std::size_t index) {
  auto fetch = fetch_item_revision(client, entry.share_id, entry.item_id);
  auto revision = co_await std::move(fetch);
  if (!revision) co_return base::fail(std::move(revision.error()).context("Error fetching item"));
  // Read before the revision is moved into the list below.
  const std::uint64_t number = revision->revision;
  std::vector<api::ItemRevision> one;
  one.push_back(std::move(*revision));
  auto open = open_items(client, entry.share_id, std::move(one));
  auto opened = co_await std::move(open);
  if (!opened) {
    co_return base::fail(std::move(opened.error()).context("Error opening item").context("Error getting item type"));
  }
  // Opening can succeed and still yield no item, and front() on an empty vector is undefined, so
  // this check has to come first.
  if (opened->empty()) co_return base::fail(base::Error("Error getting item type").context("Error getting item type"));
  const auto kind = item_content_kind(opened->front().item.content.content);
  // Opening also yields the item keys, which a deletion has no use for, so they are wiped once the
  // kind has been read.
  for (auto& item : *opened) zeroize_secret_bytes(item.item_key);
  co_return DeletePayload{index, entry.item_id, number, kind};
}

// Sends the chunk, then records each deleted item's usage event.
boost::asio::awaitable<base::Result<BulkHooks<DeletePayload>::Values>> send_chunk(
    const KivoClient& client, const std::string& share_id, const std::vector<DeletePayload>& chunk) {
  api::DeleteItemsRequest body;
  // Each id travels with the revision that prepare_entry fetched for it.
  for (const auto& p : chunk) body.items.push_back({p.item_id, p.revision});
  auto request = tavik::new_request(tavik::Method::Delete, "/kivo/v1/share/{}/item", {share_id});
  if (!request) co_return base::fail(std::move(request.error()).context("Error creating delete item request"));
  auto sent = co_await send_api_request(client, serialize_delete_items_request(std::move(*request), body));
  if (!sent) co_return base::fail(std::move(sent.error()).context("Failed to send delete item request"));
  // The chunk fails as a whole on a bad status, and no usage event is sent for it. The response
  // body goes to the log, the status into the error.
  if (!is_success(sent->status)) {
    log_api_error_body(*sent);
    co_return base::fail(fmt::format("Error in delete item request: {}", sent->status));
  }
  for (const auto& p : chunk) {
    const ItemDeletedEvent event(p.kind);
    auto emit = emit_telemetry_event(client, event);
    co_await std::move(emit);
  }
  co_return BulkHooks<DeletePayload>::Values{};
}

}  // namespace

tavik::HttpReq serialize_delete_items_request(tavik::HttpReq request, const api::DeleteItemsRequest& body) {
  return tavik::set_json_body(std::move(request), body);
}

boost::asio::awaitable<std::vector<BulkItemResult>> delete_items(const KivoClient& client,
                                                                 std::vector<BulkItemEntry> entries) {
  BulkHooks<DeletePayload> hooks;
  // The lambda is not a coroutine itself; it only returns the one from prepare_entry, which holds
  // client by reference. The caller's client must therefore outlive the await.
  hooks.prepare = [&client](const BulkItemEntry& entry, std::size_t index) {
    return prepare_entry(client, entry, index);
  };
  hooks.send = [&client](const std::string& share_id, std::vector<DeletePayload>& chunk) {
    return send_chunk(client, share_id, chunk);
  };
  // hooks and entries live in this frame until the run has ended, so the runner may borrow them.
  auto run = run_bulk_operation(client, entries, hooks);
  auto results = co_await std::move(run);
  // Without a `begin` hook the run never fails as a whole.
  co_return std::move(*results);
}

boost::asio::awaitable<base::Result<void>> delete_item(const KivoClient& client, std::string share_id,
                                                       std::string item_id) {
  std::vector<BulkItemEntry> entries;
  entries.push_back({std::move(share_id), std::move(item_id)});
  auto run = delete_items(client, std::move(entries));
  // One entry went in, so the first result is the whole outcome; only its error, if any, is passed
  // on.
  auto result = first_bulk_result(co_await std::move(run));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return base::Result<void>{};
}

}  // namespace kivo
