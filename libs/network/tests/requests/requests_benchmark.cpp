// Requests made and completed per second, by kind, and the request memory cache against plain
// operator new and delete for the same sizes.
//
//   build/libs/network/kstnetwork-core-requests-benchmark
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "network/requests/request_queue.h"
#include "requests/request_cache.h"

namespace {

using request = network::request_queue::request;

// Completion callback shared by the request benchmarks. DoNotOptimize keeps its argument live, so
// the call cannot be dropped as having no effect.
void count_completion(bool sent) { benchmark::DoNotOptimize(sent); }

void BM_request_cloned_64(benchmark::State& state) {
  const std::string data(64, 'x');
  // Converted to callback_type once, outside the timed loop, so iterations measure the request and
  // not the building of the callback.
  const request::callback_type done = count_completion;
  // Each iteration builds a one-request queue from the 64 bytes and destroys it at the end of the
  // body, so the timing covers both making and ending a request.
  for (auto _ : state) {
    network::request_queue q = request::create_cloned(data.data(), 64, done);
    q.front()->mark_as_send();
  }
  state.SetItemsProcessed(state.iterations());
}
// ThreadRange(1, 8) runs this at 1, 2, 4 and 8 threads, each thread timing its own loop.
BENCHMARK(BM_request_cloned_64)->ThreadRange(1, 8);

void BM_request_wrapped(benchmark::State& state) {
  static const char data[] = "a constant block of bytes";
  const request::callback_type done = count_completion;
  for (auto _ : state) network::request_queue q = request::wrap_const_buf(data, sizeof data, done);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_request_wrapped)->ThreadRange(1, 8);

void BM_request_shared_string(benchmark::State& state) {
  const auto text = std::make_shared<const std::string>(1024, 'y');
  for (auto _ : state) network::request_queue q = request::create_sptr(text, 16, count_completion);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_request_shared_string);

// A queue of 16 requests spliced together and ended in one clear.
void BM_queue_of_16(benchmark::State& state) {
  const request::callback_type done = count_completion;
  for (auto _ : state) {
    network::request_queue q;
    for (int i = 0; i < 16; ++i) q.push_back(request::create(128, done));
    benchmark::DoNotOptimize(q.data_size());
  }
  // Counted per request, not per queue: 16 items each iteration, so items per second compare with
  // the single-request benchmarks above.
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_queue_of_16);

void BM_cache_allocate_release(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* p = network::impl::request_cache::allocate(size);
    benchmark::DoNotOptimize(p);
    network::impl::request_cache::release(p);
  }
  state.SetItemsProcessed(state.iterations());
}
// Three sizes times four thread counts give twelve runs, the same set as BM_new_delete, so the two
// can be read side by side.
BENCHMARK(BM_cache_allocate_release)->Arg(64)->Arg(200)->Arg(1024)->ThreadRange(1, 8);

void BM_new_delete(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Global operator new and delete with no cache in between, the baseline the cache figures are
    // read against.
    void* p = ::operator new(size);
    benchmark::DoNotOptimize(p);
    ::operator delete(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_new_delete)->Arg(64)->Arg(200)->Arg(1024)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
