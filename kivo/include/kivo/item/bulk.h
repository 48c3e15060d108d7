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

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kivo/client_fwd.h"
#include "kivo/item/list.h"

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

// What an operation puts into the frame. A `Payload` names its entry's input
// index as `index`.
template <class Payload>
struct BulkHooks {
  using Values = std::vector<std::optional<std::string>>;
  // Optional. Once, after the permission checks, told whether any entry is
  // allowed; its error ends the run and is the run's own (nothing is sent).
  std::function<boost::asio::awaitable<base::Result<void>>(bool any_allowed)> begin;
  // An allowed entry's payload, or its own error for its slot; called in
  // input order, before any chunk is sent.
  std::function<boost::asio::awaitable<base::Result<Payload>>(const BulkItemEntry& entry, std::size_t index)>
      prepare;
  // Optional. Readies one payload of a chunk just before the chunk goes; its
  // error goes into the payload's slot and keeps the payload out of the
  // request. A chunk left with nothing to send is not sent.
  std::function<boost::asio::awaitable<base::Result<void>>(const std::string& share_id, Payload& payload)> ready;
  // Sends one chunk of a share (never empty). Success gives the value of
  // each payload in order (fewer than the chunk leaves the rest without
  // one); an error is spread over the chunk's slots. The hook may move the
  // payloads' contents out; only their `index` is read afterwards.
  std::function<boost::asio::awaitable<base::Result<Values>>(const std::string& share_id,
                                                             std::vector<Payload>& chunk)>
      send;
};

// The whole frame: one slot per entry; repeats marked; permissions asked;
// `begin`; payloads prepared; grouped by share; sent in chunks of
// `kBulkChunkSize`, a chunk's error spread over its slots; each share's
// cached item list dropped after its group when any of its chunks went
// through; repeats given their first entry's outcome. Fails only with
// `begin`'s error.
template <class Payload>
boost::asio::awaitable<base::Result<std::vector<BulkItemResult>>> run_bulk_operation(
    const KivoClient& client, const std::vector<BulkItemEntry>& entries, const BulkHooks<Payload>& hooks) {
  auto results = empty_result_slots(entries.size());
  const auto marks = find_duplicate_entries(entries);
  auto permissions = check_bulk_item_permissions(client, entries, marks, results);
  const auto allowed = co_await std::move(permissions);
  if (hooks.begin) {
    auto begin = hooks.begin(!allowed.empty());
    auto begun = co_await std::move(begin);
    if (!begun) co_return std::unexpected(std::move(begun.error()));
  }

  std::vector<std::pair<std::string, Payload>> pairs;
  for (std::size_t index : allowed) {
    auto prepare = hooks.prepare(entries[index], index);
    auto payload = co_await std::move(prepare);
    if (!payload) {
      results[index] = std::unexpected(std::move(payload.error()));
      continue;
    }
    pairs.emplace_back(entries[index].share_id, std::move(*payload));
  }

  for (auto& group : group_items_by_share(std::move(pairs))) {
    bool changed = false;
    for (auto& chunk : chunk_list<Payload>(group.payloads, kBulkChunkSize)) {
      std::vector<Payload> carried;
      for (Payload& payload : chunk) {
        if (hooks.ready) {
          auto ready = hooks.ready(group.share_id, payload);
          auto readied = co_await std::move(ready);
          if (!readied) {
            results[payload.index] = std::unexpected(std::move(readied.error()));
            continue;
          }
        }
        carried.push_back(std::move(payload));
      }
      if (carried.empty()) continue;
      auto send = hooks.send(group.share_id, carried);
      auto sent = co_await std::move(send);
      if (!sent) {
        fail_chunk(results, carried, std::move(sent.error()));
        continue;
      }
      changed = true;
      const std::size_t valued = std::min(carried.size(), sent->size());
      for (std::size_t k = 0; k < valued; ++k) results[carried[k].index] = std::move((*sent)[k]);
    }
    if (changed) {
      auto invalidate = invalidate_items_cache(client, group.share_id);
      co_await std::move(invalidate);
    }
  }
  merge_batch_results(results, marks);
  co_return results;
}

}  // namespace kivo
