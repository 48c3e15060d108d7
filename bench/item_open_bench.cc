// Opening a vault of 10,000 items as the listing does, page by page, against
// a floor of the bare work every item needs: two AES-256-GCM decryptions
// (the item key under the share key, the content under the item key) and a
// protobuf parse, done straight with OpenSSL and libprotobuf. The run ends
// with the library's cost per item over the floor's.
//
// The pages are the service's JSON answers of 100 item records each, sealed
// here under a random share key with a random key per item. The client is
// the item tests' scripted one, with the share key already stored, so no
// request is sent while items are opened.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kivo/api/answer.h"
#include "kivo/item/open.h"
#include "kivo/testing/item/fakes.h"
#include "ostrel/kivo_types/item_proto.h"
#include "realistic_items.h"

namespace {

namespace asio = boost::asio;
using namespace kivo::testing_support;

constexpr int kItems = 10000;
constexpr int kPageSize = 100;
constexpr const char* kShare = "s1";

std::string random_key() {
  std::string key(kivo::kSymmetricKeyLen, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size()));
  return key;
}

// The vault as the service would send it, and the same blobs decoded for the
// floor.
struct Vault {
  std::string share_key = random_key();
  std::vector<std::string> pages;  // GetItemsResponse bodies
  std::vector<base::Bytes> sealed_keys, sealed_contents;

  Vault() {
    std::vector<kivo::api::ItemRevision> page;
    for (int n = 0; n < kItems; ++n) {
      auto r = sealed_revision("item-id-" + std::to_string(n), 0, share_key, kivo_bench::realistic(n), random_key());
      r.revision = 3;
      r.content_format_version = 7;
      r.flags = static_cast<std::uint64_t>(n % 3 == 0);
      sealed_keys.push_back(*base::base64_decode(*r.item_key));
      sealed_contents.push_back(*base::base64_decode(r.content));
      page.push_back(std::move(r));
      if (page.size() == kPageSize) {
        pages.push_back(items_page(page, "token-" + std::to_string(n)));
        page.clear();
      }
    }
  }
};

const Vault& vault() {
  static const Vault v;
  return v;
}

// The listing's decode and opening of each page, as a page arrives.
asio::awaitable<std::size_t> open_pages(const kivo::KivoClient& client, const std::vector<std::string>& pages) {
  std::size_t opened = 0;
  for (const auto& body : pages) {
    tavik::HttpRes res;
    res.status = 200;
    res.body = bytes(body);
    auto page = kivo::check_api_response<kivo::api::GetItemsResponse>(std::move(res), kivo::StatusForm::Number);
    auto items = co_await kivo::open_items(client, kShare, std::move(page->items.revisions_data));
    opened += items->size();
    benchmark::DoNotOptimize(items->data());
  }
  co_return opened;
}

void BM_OpenItemsLibrary(benchmark::State& state) {
  const Vault& v = vault();
  auto rt = std::move(*base::Runtime::build(4, 4));
  auto features = std::make_shared<ShareFeatures>();
  auto sender = std::make_shared<RoutedSender>();
  sender->answers["kivo/v1/share"] = {200, shares_body({share_json(kShare, 1)})};
  features->storage->share_keys->rows[kShare][0] = v.share_key;
  kivo::KivoClient client = scripted_client(features, sender);
  if (rt->block_on(open_pages(client, {v.pages[0]})) != kPageSize) {
    state.SkipWithError("the canned items do not open");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rt->block_on(open_pages(client, v.pages)));
  state.counters["per_item"] = benchmark::Counter(kItems, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
  rt->shutdown();
}
BENCHMARK(BM_OpenItemsLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

// One AES-256-GCM blob (nonce || ciphertext || tag) opened under `key`.
bool gcm_open(EVP_CIPHER_CTX* ctx, const base::Bytes& blob, const unsigned char* key, std::string_view aad,
              std::vector<unsigned char>& out) {
  const std::size_t text_len = blob.size() - kivo::kBlobOverhead;
  out.resize(text_len);
  int len = 0;
  const unsigned char* nonce = blob.data();
  const unsigned char* text = nonce + kivo::kBlobNonceLen;
  auto* tag = const_cast<unsigned char*>(text + text_len);
  return EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx, out.data(), &len, text, static_cast<int>(text_len)) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kivo::kBlobTagLen, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
}

void BM_OpenItemsFloor(benchmark::State& state) {
  const Vault& v = vault();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* share_key = reinterpret_cast<const unsigned char*>(v.share_key.data());
  std::vector<unsigned char> item_key, plaintext;
  for (auto _ : state) {
    for (int n = 0; n < kItems; ++n) {
      ostrel::kivo_types::pb::Item item;
      bool ok = gcm_open(ctx, v.sealed_keys[n], share_key, "itemkey", item_key) &&
                gcm_open(ctx, v.sealed_contents[n], item_key.data(), "itemcontent", plaintext) &&
                item.ParseFromArray(plaintext.data(), static_cast<int>(plaintext.size()));
      if (!ok) {
        state.SkipWithError("a canned item does not open");
        break;
      }
      benchmark::DoNotOptimize(item);
    }
  }
  state.counters["per_item"] = benchmark::Counter(kItems, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_OpenItemsFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report, keeping each benchmark's times per item; the ratio
// takes the median of the repetitions (--benchmark_repetitions).
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  std::vector<double> library, floor;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double per_item = run.real_accumulated_time / static_cast<double>(run.iterations) / kItems;
      const std::string name = run.benchmark_name();
      if (name.starts_with("BM_OpenItemsLibrary")) library.push_back(per_item);
      if (name.starts_with("BM_OpenItemsFloor")) floor.push_back(per_item);
    }
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!reporter.library.empty() && !reporter.floor.empty()) {
    const double library = median(reporter.library), floor = median(reporter.floor);
    std::printf("item opening: library %.2f us/item, floor %.2f us/item, ratio %.2fx\n", library * 1e6, floor * 1e6,
                library / floor);
  }
  benchmark::Shutdown();
  return 0;
}
