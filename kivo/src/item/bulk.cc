/*
 * Prepares and completes bulk work on items, where each input entry must get a result at its own
 * position. Duplicates are marked first, permissions are then checked for first occurrences only,
 * and after the batches have run the results are copied to the duplicates.
 */
#include "kivo/item/bulk.h"

#include <functional>
#include <unordered_map>

#include "base/error_text.h"
#include "kivo/permission/permission.h"

namespace kivo {

namespace {

using EntryKey = std::pair<std::string_view, std::string_view>;

struct EntryKeyHash {
  // The second hash is mixed with the first, so swapping the two ids normally gives a different
  // hash.
  std::size_t operator()(const EntryKey& key) const {
    const std::size_t a = std::hash<std::string_view>{}(key.first);
    return a ^ (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace

std::vector<DuplicateMark> find_duplicate_entries(std::span<const BulkItemEntry> entries) {
  std::vector<DuplicateMark> marks(entries.size());
  // The keys are views into the entries, which must not change while the map is in use.
  std::unordered_map<EntryKey, std::size_t, EntryKeyHash> first;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto [it, added] = first.try_emplace({entries[i].share_id, entries[i].item_id}, i);
    // For entries A, B, A the third is marked with first index 0.
    if (!added) marks[i] = DuplicateMark{true, it->second};
  }
  return marks;
}

std::vector<BulkItemResult> empty_result_slots(std::size_t n) {
  return std::vector<BulkItemResult>(n, BulkItemResult(std::nullopt));
}

boost::asio::awaitable<std::vector<std::size_t>> check_bulk_item_permissions(const KivoClient& client,
                                                                             std::span<const BulkItemEntry> entries,
                                                                             std::span<const DuplicateMark> marks,
                                                                             std::vector<BulkItemResult>& results) {
  std::vector<std::size_t> allowed;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (marks[i].is_duplicate) continue;
    auto check = check_permission(client, PermissionOperation::on_item(PermissionOperation::Kind::DeleteItem,
                                                                      entries[i].share_id, entries[i].item_id));
    auto checked = co_await std::move(check);
    if (!checked) {
      // A refusal fills only this entry's slot; the other entries go on.
      results[i] = std::unexpected(std::move(checked.error()));
      continue;
    }
    allowed.push_back(i);
  }
  co_return allowed;
}

std::vector<base::Error> fail_all_items(base::Error batch_error, std::size_t k) {
  std::vector<base::Error> out;
  if (k == 0) return out;
  out.reserve(k);
  // The text is taken before the error is moved. For k = 3 the result is two text copies, then the
  // original.
  const std::string text = base::format_with_causes(batch_error);
  for (std::size_t i = 0; i + 1 < k; ++i) out.emplace_back(text);
  out.push_back(std::move(batch_error));
  return out;
}

void merge_batch_results(std::vector<BulkItemResult>& results, std::span<const DuplicateMark> marks) {
  for (std::size_t i = 0; i < marks.size() && i < results.size(); ++i) {
    if (!marks[i].is_duplicate) continue;
    // The first occurrence must already hold its final result, because it is copied as it stands.
    const BulkItemResult& first = results[marks[i].first_index];
    if (first) {
      results[i] = first;
    } else {
      results[i] = std::unexpected(base::Error(base::format_with_causes(first.error())));
    }
  }
}

BulkItemResult first_bulk_result(std::vector<BulkItemResult> results) {
  if (results.empty()) return base::fail("Missing result for item");
  return std::move(results.front());
}

}  // namespace kivo
