// What a call stack costs an error: raising and catching with stack traces off and on, and
// the capture alone.
#include <benchmark/benchmark.h>

#include "runtime/exceptions/callstack.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"

namespace {

void raise_and_catch(benchmark::State& state) {
  exceptions::print_stack = state.range(0) != 0;
  for (auto _ : state) {
    try {
      exceptions_namespace::io_error_exception::raise("unable to read \"%s\"", "file");
    } catch (const exceptions::impl::exception::shell& e) {
      benchmark::DoNotOptimize(e.what());
    }
  }
  exceptions::print_stack = false;
}
BENCHMARK(raise_and_catch)->Arg(0)->Arg(1);

void capture(benchmark::State& state) {
  exceptions::print_stack = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(exceptions::callstack_t::create(0));
  exceptions::print_stack = false;
}
BENCHMARK(capture)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
