// Jobs per second through a worker pool: each iteration posts a batch of empty jobs from the
// benchmark thread and waits until the workers have run them all.
//
//   build/libs/network/kstnetwork-core-pool-benchmark
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "network/pool/pool.h"

namespace {

void BM_pool_jobs(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  constexpr int k_batch = 10000;
  const std::string name = "bench-" + std::to_string(threads);
  network::pool workers(threads, name.c_str(), name.c_str());
  workers.no_log_at_destroy();
  std::atomic<int> left{0};
  for (auto _ : state) {
    left.store(k_batch);
    for (int i = 0; i < k_batch; ++i) workers.post([&left] { left.fetch_sub(1, std::memory_order_release); });
    while (left.load(std::memory_order_acquire) != 0) {
    }
  }
  state.SetItemsProcessed(state.iterations() * k_batch);
}
BENCHMARK(BM_pool_jobs)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
