// The cost of a message no logger admits, and of a 100-byte line written to a file logger.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"
#include "runtime/logging/logger.h"

namespace {

namespace lg = runtime::logging;

// The usual call site: ask, and format only when admitted.
void BM_SuppressedMessage(benchmark::State& state) {
  lg::drop_all_loggers();
  lg::create::fd("ERROR", -1, true, true);
  int value = 42;
  for (auto _ : state) {
    if (const unsigned code = lg::is_logged(lg::SS_CORE, lg::msgclass::DEBUG)) lg::log(code, "value %d", value);
    benchmark::DoNotOptimize(value);
  }
  lg::drop_all_loggers();
}
BENCHMARK(BM_SuppressedMessage);
BENCHMARK(BM_SuppressedMessage)->Threads(4);

// A file logger without rotation; `collapse` keeps the collapsing of repeats on (the texts
// then differ by a counter, so that every line is written).
void file_lines(benchmark::State& state, const char* rotation, bool collapse) {
  char dir[] = "/tmp/kst-logbench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string path = std::string(dir) + "/bench.log";
  lg::drop_all_loggers();
  lg::last_repeat_avail(collapse);
  lg::create::file(nullptr, path.c_str(), rotation, nullptr);
  const std::string payload(94, 'x');  // with "%06d" below: a 100-byte message
  int n = 0;
  for (auto _ : state) {
    if (const unsigned code = lg::is_logged(lg::SS_CORE, lg::msgclass::INFO)) lg::log(code, "%06d%s", ++n % 1000000, payload.c_str());
  }
  lg::drop_all_loggers();
  lg::last_repeat_avail(true);
  state.SetItemsProcessed(state.iterations());
  const std::string cleanup = std::string("rm -rf ") + dir;
  if (std::system(cleanup.c_str()) != 0) state.SkipWithError("clean-up failed");
}

void BM_FileLoggerLine(benchmark::State& state) { file_lines(state, "NONE", false); }
BENCHMARK(BM_FileLoggerLine);

void BM_FileLoggerLineCollapsing(benchmark::State& state) { file_lines(state, "NONE", true); }
BENCHMARK(BM_FileLoggerLineCollapsing);

// With rotation at 1 MiB into compressed old files, the compression on its own thread.
void BM_FileLoggerLineRotating(benchmark::State& state) { file_lines(state, "3,1m", false); }
BENCHMARK(BM_FileLoggerLineRotating);

}  // namespace

BENCHMARK_MAIN();
