// The frame that trash, restore, permanent delete and the move to another
// vault share: one result per input entry, in input order, and as few
// requests as possible.
//
// A run marks the entries that repeat an earlier (share, item) pair, asks
// the item-delete permission once per distinct entry, lets the operation
// prepare each allowed entry, groups what is left by share (groups in the
// order their share first appears), and sends each group in chunks of at
// most 100 items, one request at a time. A chunk that fails puts its error
// into every entry it carried: the last one gets the error itself, the
// others its full text as a plain error. Repeats get a copy of their first
// entry's outcome at the end. Nothing stops a run but what the operation
// itself calls fatal (the move's destination checks).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kivo/client_fwd.h"

namespace kivo {

// One item to act on.
struct BulkItemEntry {
  std::string share_id;
  std::string item_id;
  bool operator==(const BulkItemEntry&) const = default;
};

// An entry's outcome: success without a value, success with the item's new
// ID (only a move gives one), or an error.
using BulkItemResult = base::Result<std::optional<std::string>>;

struct DuplicateMark {
  bool is_duplicate = false;
  std::size_t first_index = 0;  // the earlier entry with the same pair; meaningful for duplicates
  bool operator==(const DuplicateMark&) const = default;
};

// Items per request.
inline constexpr std::size_t kBulkChunkSize = 100;

// The entries' marks, in input order; both identifiers compared byte for byte.
std::vector<DuplicateMark> find_duplicate_entries(std::span<const BulkItemEntry> entries);

// n slots, each success without a value.
std::vector<BulkItemResult> empty_result_slots(std::size_t n);

// Asks the item-delete permission for every entry that is not a repeat, one
// after the other. A refusal goes into the entry's slot; the others' input
// indices come back, in increasing order.
boost::asio::awaitable<std::vector<std::size_t>> check_bulk_item_permissions(const KivoClient& client,
                                                                             std::span<const BulkItemEntry> entries,
                                                                             std::span<const DuplicateMark> marks,
                                                                             std::vector<BulkItemResult>& results);

template <class Payload>
struct ShareGroup {
  std::string share_id;
  std::vector<Payload> payloads;
};

// One group per distinct share, in the order of the share's first pair;
// payloads keep their relative order.
template <class Payload>
std::vector<ShareGroup<Payload>> group_items_by_share(std::vector<std::pair<std::string, Payload>> pairs) {
  std::vector<ShareGroup<Payload>> groups;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& [share_id, payload] : pairs) {
    auto [it, added] = position.try_emplace(share_id, groups.size());
    if (added) groups.push_back(ShareGroup<Payload>{share_id, {}});
    groups[it->second].payloads.push_back(std::move(payload));
  }
  return groups;
}

// Consecutive chunks of at most `size` entries (0 counts as 1), in order.
template <class T>
std::vector<std::vector<T>> chunk_list(std::span<const T> entries, std::size_t size) {
  if (size == 0) size = 1;
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < entries.size(); i += size) {
    auto chunk = entries.subspan(i, std::min(size, entries.size() - i));
    out.emplace_back(chunk.begin(), chunk.end());
  }
  return out;
}

// k errors from one batch error: k-1 plain errors holding its full text
// (message and causes joined by ": "), then the error itself.
std::vector<base::Error> fail_all_items(base::Error batch_error, std::size_t k);

// The batch error of a chunk, spread by `fail_all_items` into the slots of
// its entries (each payload's `index`), in chunk order.
template <class Payload>
void fail_chunk(std::vector<BulkItemResult>& results, const std::vector<Payload>& chunk, base::Error batch_error) {
  auto errors = fail_all_items(std::move(batch_error), chunk.size());
  for (std::size_t k = 0; k < chunk.size(); ++k) results[chunk[k].index] = std::unexpected(std::move(errors[k]));
}

// Each repeat's slot becomes a copy of its first entry's: a success as it
// is, an error as a plain error holding the first one's full text.
void merge_batch_results(std::vector<BulkItemResult>& results, std::span<const DuplicateMark> marks);

// The single-item form's outcome: the first slot, or "Missing result for
// item" when there is none.
BulkItemResult first_bulk_result(std::vector<BulkItemResult> results);

}  // namespace kivo
