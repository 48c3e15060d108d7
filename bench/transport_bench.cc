// Requests per second through the tavik client over one reused TLS
// connection to a local nginx (started on 127.0.0.1 with certificates made
// for the run), HTTP/1.1 and HTTP/2 chosen by ALPN. Each request is a GET of
// a six-byte answer, so the figures are the client's and the protocol's own
// cost per request. The "new_connections" counter is the number of
// connections nginx saw open during the timed runs after the warm-up
// request; 0 means every request went over the warm-up's connection.
//
// The HTTP/2 case also runs with several threads sending at once: their
// requests share the one connection as concurrent streams.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "harness.h"
#include "tavik/client/send.h"

namespace {

using namespace std::chrono_literals;
namespace testing = tavik::testing;

// One client per protocol for the whole process, so that every run of a
// benchmark reuses the connection its warm-up opened. They are released
// before the runtime that drives them goes.
std::optional<tavik::Client> g_clients[2];
std::mutex g_clients_mutex;

const tavik::Client& client_for(bool h2) {
  std::lock_guard lock(g_clients_mutex);
  auto& slot = g_clients[h2 ? 1 : 0];
  if (!slot) {
    const testing::NginxPorts& ports = testing::nginx();
    auto built = testing::make_client({.servers = {testing::https_server(h2 ? ports.h2 : ports.h1)}});
    if (!built) {
      std::fprintf(stderr, "client: %s\n", built.error().message().c_str());
      std::abort();
    }
    slot.emplace(std::move(*built));
  }
  return *slot;
}

bool get_once(const tavik::Client& client) {
  auto sending =
      tavik::send_with_retries(tavik::new_request(tavik::Method::Get, "/"), client, tavik::Budget::starting_now(30s));
  auto res = testing::runtime().block_on(std::move(sending));
  return res && res->status == 200;
}

void requests_over_one_connection(benchmark::State& state, bool h2) {
  if (!testing::have_program("/usr/sbin/nginx")) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  const tavik::Client& client = client_for(h2);
  std::size_t before = 0;
  if (state.thread_index() == 0) {
    // The warm-up request opens the connection outside the timed loop.
    if (!get_once(client)) {
      state.SkipWithError("the warm-up request failed");
      return;
    }
    before = testing::nginx_connection_count(testing::nginx_logged_requests());
  }
  std::int64_t failures = 0;
  for (auto _ : state) {
    if (!get_once(client)) ++failures;
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures);
  if (state.thread_index() == 0) {
    state.counters["new_connections"] =
        static_cast<double>(testing::nginx_connection_count(testing::nginx_logged_requests()) - before);
  }
}

void BM_Http11(benchmark::State& state) { requests_over_one_connection(state, false); }
void BM_Http2(benchmark::State& state) { requests_over_one_connection(state, true); }

// HTTP/1.1 stays single-threaded: a second sender would need a second connection.
BENCHMARK(BM_Http11)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Http2)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& client : g_clients) client.reset();
  testing::runtime().shutdown();
  return 0;
}
