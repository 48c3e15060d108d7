// Lists the items of one share through the library, as the program's item
// commands do: the client built from the session a `kivo-cli login` stored
// (the same environment variables), every page fetched and every item
// opened by `list_items`. Each run starts from an empty page cache. Then the
// listed items are written as `item list --output json` writes them, without
// and with secrets (to memory: the document, not the terminal). Prints one
// line per run: "<listing seconds> <items> <summary document seconds>
// <full document seconds>". Driven by item_list_bench.py.
//
//   item_list_driver SHARE_ID RUNS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/error_text.h"
#include "base/runtime.h"
#include "client.h"
#include "commands/common/item_json.h"
#include "features/cli_client_features.h"
#include "features/key_providers.h"
#include "features/local_data.h"
#include "features/session_dir.h"
#include "kivo/item/list.h"
#include "kivo/shares/list.h"
#include "logs.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> run(std::string share_id, int runs) {
  using namespace kivo::cli;
  auto session_dir = resolve_session_dir();
  if (!session_dir) co_return std::unexpected(std::move(session_dir.error()));
  auto provider = select_local_key_provider(*session_dir, [] { return force_logout(); });
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto building = new_cli_client_features(*session_dir, std::move(*provider));
  auto features = co_await std::move(building);
  if (!features) co_return std::unexpected(std::move(features.error()));
  auto api = co_await build_api_client(*session_dir, *features);
  if (!api) co_return std::unexpected(std::move(api.error()));
  auto stored = co_await (*api)->stored_session();
  if (!stored || !*stored) co_return base::fail("no stored session: log in first");
  co_await init_user_storages(**features, (*stored)->user_id);
  auto core = co_await (*api)->new_kivo_client((*stored)->account_type);
  if (!core) co_return std::unexpected(std::move(core.error()));
  const auto& client = *dynamic_cast<KivoCoreSession&>(**core).context().client;

  // The shares first, as every command does before it reads items.
  auto shares = co_await kivo::list_shares(client);
  if (!shares) co_return std::unexpected(std::move(shares.error()));

  for (int n = 0; n < runs; ++n) {
    co_await kivo::invalidate_items_cache(client, share_id);
    const auto start = std::chrono::steady_clock::now();
    auto items = co_await kivo::list_items(client, share_id);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!items) co_return std::unexpected(std::move(items.error()));
    const auto written = [&items](bool show_secrets) {
      const auto from = std::chrono::steady_clock::now();
      base::SecretString doc = write_item_list(*items, show_secrets, std::nullopt);
      const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - from;
      if (doc.view().empty()) std::abort();
      return spent.count();
    };
    const double summary = written(false);
    const double full = written(true);
    std::printf("%.6f %zu %.6f %.6f\n", took.count(), items->size(), summary, full);
    std::fflush(stdout);
  }
  co_await (*api)->save_session_at_exit();
  co_return base::Result<void>{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SHARE_ID RUNS\n", argv[0]);
    return 2;
  }
  // The program's logging (standard error, KIVO_LOG_LEVEL), so that items
  // which do not open show why.
  kivo::cli::init_logging();
  auto runtime = base::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().message().c_str());
    return 1;
  }
  base::Result<void> result = (*runtime)->block_on(run(argv[1], std::atoi(argv[2])));
  (*runtime)->shutdown();
  if (!result) {
    std::fprintf(stderr, "item_list_driver: %s\n", base::format_with_causes(result.error()).c_str());
    return 1;
  }
  return 0;
}
