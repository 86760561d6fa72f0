// Uncontended costs of the lock operations and of a statistics counter update.
#include <benchmark/benchmark.h>

#include "runtime/stats/atomic.h"
#include "runtime/sync/mutex.h"
#include "runtime/sync/spinlock.h"

namespace {

void BM_MutexLockUnlock(benchmark::State& state) {
  // The mutex is built once outside the loop, so only the lock and unlock pair is timed.
  runtime::syncers::mutex m;
  for (auto _ : state) {
    m.xlock();
    m.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_SpinlockLockUnlock(benchmark::State& state) {
  runtime::syncers::spinlock s;
  for (auto _ : state) {
    s.lock();
    s.unlock();
  }
}
BENCHMARK(BM_SpinlockLockUnlock);

void BM_CounterAdd(benchmark::State& state) {
  // The counter is static, so it lives across benchmark runs. DoNotOptimize keeps the result of
  // add, so the update cannot be dropped as unused.
  static runtime::atomic::value64u_t counter;
  for (auto _ : state) benchmark::DoNotOptimize(counter.add(1));
}
BENCHMARK(BM_CounterAdd);

}  // namespace

BENCHMARK_MAIN();
