// regexp_t::match over a 1 MiB text, with and without JIT compilation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "../../src/regex/settings.h"
#include "runtime/regex/regexp.h"

namespace {

// Lines of words and numbers; nothing in it matches the patterns below, so every match
// reads the whole text.
const std::string& text() {
  static const std::string t = [] {
    std::string s;
    std::uint32_t x = 12345;
    while (s.size() < (1u << 20)) {
      x = x * 1103515245u + 12345u;
      const unsigned len = 2 + (x >> 16) % 9;
      for (unsigned i = 0; i < len; ++i) s += static_cast<char>('a' + (x >> (i + 3)) % 26);
      s += (x >> 8) % 11 == 0 ? "\n" : ((x >> 8) % 7 == 0 ? " 42 " : " ");
    }
    s.resize(1u << 20);
    return s;
  }();
  return t;
}

const char* const patterns[] = {
    "\\b(\\w+)@(\\w+)\\.com\\b",  // no match: an address
    "qwertyzz",                   // no match: a literal
    "(?i)^fleet-.*\\.lua$",       // no match: anchored at line starts with multi-line below
};
const int pattern_options[] = {0, 0, 32};

void match(benchmark::State& state) {
  runtime::regex_settings::jit = state.range(1) != 0;
  const runtime::regexp_t re(patterns[state.range(0)], pattern_options[state.range(0)]);
  runtime::regex_settings::jit = false;
  if (re.jit() != (state.range(1) != 0)) {
    state.SkipWithError("JIT is not available");
    return;
  }
  const std::string& t = text();
  for (auto _ : state) benchmark::DoNotOptimize(re.match(t.data(), static_cast<int>(t.size()), 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(t.size()));
  state.SetLabel(std::string(patterns[state.range(0)]) + (re.jit() ? " JIT" : " interpreted"));
}

BENCHMARK(match)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"pattern", "jit"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
