// Decoding item contents and writing the JSON pages of the item cache, for a
// vault of 10,000 items of every kind.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kivo/item/page_cache.h"
#include "kivo/item/proto_convert.h"
#include "ostrel/kivo_types/item_proto.h"
#include "realistic_items.h"

namespace {

using kivo_bench::realistic;

// Must stay a multiple of 100: the page loops call subspan(at, 100), which requires 100 elements
// from at onwards. With 10,000 items the last page starts at 9,900 and fits exactly; with 10,050
// the last call would reach past the end.
constexpr int kItems = 10000;

std::vector<base::SecretBytes> encoded_items() {
  std::vector<base::SecretBytes> out;
  out.reserve(kItems);
  for (int n = 0; n < kItems; ++n) out.push_back(*ostrel::kivo_types::encode_item_proto(kivo::item_data_to_proto(realistic(n))));
  return out;
}

// Flags and times vary with n, so neighbouring items do not serialize alike. The flag bits run
// through 0 to 31 and repeat, so item 33 gets the value 1, and each item is modified 100,000
// seconds after its creation.
std::vector<kivo::ItemWithItemKey> opened_items() {
  std::vector<kivo::ItemWithItemKey> out;
  out.reserve(kItems);
  for (int n = 0; n < kItems; ++n) {
    kivo::Item item;
    item.id = "item-" + std::to_string(n);
    item.share_id = "share-id-0123456789";
    item.vault_id = "vault-id-0123456789";
    item.content = realistic(n);
    item.flags = kivo::item_flags_from_bits(n % 32);
    item.create_time = kivo::civil_from_unix_seconds(1700000000 + n);
    item.modify_time = kivo::civil_from_unix_seconds(1700100000 + n);
    out.push_back({std::move(item), kivo::OpenedItemKey{base::SecretBytes(32), 1}});
  }
  return out;
}

void BM_DecodeItems(benchmark::State& state) {
  // Built before the timed loop, so encoding is not part of the measurement.
  auto items = encoded_items();
  for (auto _ : state) {
    for (const auto& bytes : items) benchmark::DoNotOptimize(ostrel::kivo_types::decode_item_proto(bytes.span()));
  }
  // One iteration handles the whole vault, so the count is multiplied by kItems to report a rate
  // per item.
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_DecodeItems)->Unit(benchmark::kMillisecond);

void BM_DecodeAndConvertItems(benchmark::State& state) {
  auto items = encoded_items();
  for (auto _ : state) {
    for (const auto& bytes : items) {
      // Decoded anew on every pass because the conversion consumes the message. The time beyond
      // BM_DecodeItems is therefore roughly the cost of converting.
      auto msg = ostrel::kivo_types::decode_item_proto(bytes.span());
      benchmark::DoNotOptimize(kivo::item_data_from_proto(std::move(*msg)));
    }
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_DecodeAndConvertItems)->Unit(benchmark::kMillisecond);

// The cache stores pages of 100 items.
void BM_WriteItemPages(benchmark::State& state) {
  auto items = opened_items();
  std::span<const kivo::ItemWithItemKey> all(items);
  for (auto _ : state) {
    for (std::size_t at = 0; at < all.size(); at += 100) benchmark::DoNotOptimize(kivo::write_item_page(all.subspan(at, 100)));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_WriteItemPages)->Unit(benchmark::kMillisecond);

void BM_ReadItemPages(benchmark::State& state) {
  auto items = opened_items();
  std::span<const kivo::ItemWithItemKey> all(items);
  std::vector<std::string> pages;
  // Each page is copied into a string of its own, since the view refers to the temporary document,
  // which is gone at the end of the statement.
  for (std::size_t at = 0; at < all.size(); at += 100) pages.emplace_back(kivo::write_item_page(all.subspan(at, 100)).view());
  for (auto _ : state) {
    for (const auto& page : pages) benchmark::DoNotOptimize(kivo::read_item_page(page));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ReadItemPages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
