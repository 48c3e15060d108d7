// Decoding item contents and writing the JSON pages of the item cache, for a
// vault of 10,000 items of every kind.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kivo/item/page_cache.h"
#include "kivo/item/proto_convert.h"
#include "ostrel/kivo_types/item_proto.h"

namespace {

constexpr int kItems = 10000;

kivo::ItemData realistic(int n) {
  using namespace kivo;
  ItemData d;
  d.title = "Item number " + std::to_string(n);
  d.note = n % 3 == 0 ? "" : "A note of moderate length, with a line\nbreak and some words in it.";
  d.item_uuid = "5f0c6a1e-0000-4000-8000-" + std::to_string(100000000000 + n);
  switch (n % 8) {
    case 0: d.content = NoteItem{}; break;
    case 1:
    case 2:
    case 3: {  // most items are logins
      LoginItem l;
      l.email = "user" + std::to_string(n) + "@example.com";
      l.username = "user" + std::to_string(n);
      l.password = "Tr0ub4dor&3-" + std::to_string(n * 7919);
      l.urls = {"https://login.example.com/" + std::to_string(n), "https://example.org"};
      if (n % 5 == 0) l.totp_uri = "otpauth://totp/Example:user?secret=JBSWY3DPEHPK3PXP&issuer=Example";
      d.content = std::move(l);
      break;
    }
    case 4: d.content = CreditCardItem{"Card Holder", CardType::Visa, "4111111111111111", "123", "2030-12", "0000"}; break;
    case 5: {
      IdentityItem i;
      i.full_name = "Full Name";
      i.email = "me@example.com";
      i.street_address = "1 Main Street";
      i.city = "Springfield";
      i.extra_personal_details = {{"Nickname", ExtraFieldContent::make_text("Nick")}};
      d.content = Indirect<IdentityItem>(std::move(i));
      break;
    }
    case 6: d.content = SshKeyItem{std::string(400, 'k'), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI user@host", {}}; break;
    default: d.content = WifiItem{"network", "wifi password", WifiSecurity::WPA2, {}};
  }
  if (n % 4 == 0) {
    d.extra_fields = {{"Recovery", ExtraFieldContent::make_hidden("recovery code")},
                      {"Created", ExtraFieldContent::make_timestamp(1700000000 + n)}};
  }
  return d;
}

std::vector<base::SecretBytes> encoded_items() {
  std::vector<base::SecretBytes> out;
  out.reserve(kItems);
  for (int n = 0; n < kItems; ++n) out.push_back(*ostrel::kivo_types::encode_item_proto(kivo::item_data_to_proto(realistic(n))));
  return out;
}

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
  auto items = encoded_items();
  for (auto _ : state) {
    for (const auto& bytes : items) benchmark::DoNotOptimize(ostrel::kivo_types::decode_item_proto(bytes.span()));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_DecodeItems)->Unit(benchmark::kMillisecond);

void BM_DecodeAndConvertItems(benchmark::State& state) {
  auto items = encoded_items();
  for (auto _ : state) {
    for (const auto& bytes : items) {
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
  for (std::size_t at = 0; at < all.size(); at += 100) pages.emplace_back(kivo::write_item_page(all.subspan(at, 100)).view());
  for (auto _ : state) {
    for (const auto& page : pages) benchmark::DoNotOptimize(kivo::read_item_page(page));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ReadItemPages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
