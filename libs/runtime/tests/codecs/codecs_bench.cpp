// Codec throughput beside the reference tools on the same data:
//   LZMA unpack (file to file with MD5, and in memory) vs `xz --format=lzma -dc`,
//   patch apply vs `bspatch` for an equal-sized old/new pair,
//   zip_all of a 10,000-file tree vs `zip -r -9`.
// The data (a 64 MiB mixed text-and-binary file and what is made from it) is generated once
// under $KST_BENCH_DIR (default /tmp/kst-codecs-bench) and reused by later runs. The peak
// resident memory of a child that unpacks the file is reported as a counter.
#define KST_TEST_BINARY_DIR "/tmp"
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>

#include "codec_test_util.h"
#include "runtime/codecs/bsdiff.h"
#include "runtime/codecs/lzma.h"
#include "runtime/codecs/zip.h"

namespace {

using codec_test::exists;
using codec_test::read_file;
using codec_test::run_tool;
using codec_test::write_file;

constexpr size_t k_size = 64u << 20;

std::string path(const std::string& name) { return codec_test::bench_path(name); }

// The new version of the data: the same size, scattered edits and a moved block.
std::string edited(const std::string& old) {
  std::string out = old;
  std::mt19937 rng(99);
  for (int i = 0; i < 2000; ++i) {
    const size_t at = rng() % (out.size() - 64);
    for (size_t j = 0; j < 1 + rng() % 32; ++j) out[at + j] = static_cast<char>(rng());
  }
  const size_t from = out.size() / 3, to = out.size() / 2, n = 1 << 20;
  std::copy(old.begin() + static_cast<long>(from), old.begin() + static_cast<long>(from + n),
            out.begin() + static_cast<long>(to));
  return out;
}

void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  ::mkdir(path("").c_str(), 0755);
  if (!exists(path("data"))) {
    std::cerr << "generating " << path("data") << "\n";
    write_file(path("data"), codec_test::sample_data(k_size, 2024));
  }
  if (!exists(path("data.lzma"))) {
    std::cerr << "packing data.lzma\n";
    runtime::lzma::pack(path("data").c_str(), path("data.lzma").c_str());
  }
  if (!exists(path("new"))) write_file(path("new"), edited(read_file(path("data"))));
  if (!exists(path("ours.patch"))) {
    std::cerr << "making ours.patch\n";
    std::string patch;
    runtime::bsdiff::make_patch(read_file(path("data")), read_file(path("new")), patch);
    write_file(path("ours.patch"), patch);
  }
  if (!exists(path("tool.patch"))) {
    std::cerr << "making tool.patch with bsdiff\n";
    run_tool({"bsdiff", path("data"), path("new"), path("tool.patch")});
  }
  if (!exists(path("tree"))) {
    std::cerr << "making a 10,000-file tree\n";
    std::mt19937 rng(7);
    ::mkdir(path("tree").c_str(), 0755);
    for (int d = 0; d < 100; ++d) {
      const std::string dir = path("tree/d" + std::to_string(d));
      ::mkdir(dir.c_str(), 0755);
      for (int f = 0; f < 100; ++f)
        write_file(dir + "/f" + std::to_string(f), codec_test::sample_data(512 + rng() % 16384, rng()));
    }
  }
}

// CPU seconds (user and system) used by ended children so far.
double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs a reference tool once per iteration; reports its CPU time per iteration.
void tool_loop(benchmark::State& state, const std::vector<std::string>& args, const std::string& out = "",
               const std::string& cwd = "", const std::string& remove_first = "") {
  const double cpu_before = children_cpu();
  for (auto _ : state) {
    if (!remove_first.empty()) ::unlink(remove_first.c_str());
    if (run_tool(args, out, cwd) != 0) state.SkipWithError("the tool failed");
  }
  state.counters["tool_cpu_s"] = (children_cpu() - cpu_before) / static_cast<double>(state.iterations());
}

// Peak resident memory (KiB) of a child running `fn`.
long child_maxrss(const std::function<void()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

void BM_LzmaUnpackFile(benchmark::State& state) {
  prepare();
  std::string md5;
  uint32_t size = 0;
  for (auto _ : state)
    runtime::lzma::unpack(path("data.lzma").c_str(), path("out.lzma-ours").c_str(), &md5, &size, 0644);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_size));
  state.counters["child_maxrss_MiB"] = static_cast<double>(child_maxrss([] {
    std::string m;
    uint32_t s = 0;
    runtime::lzma::unpack(path("data.lzma").c_str(), path("out.lzma-child").c_str(), &m, &s, 0644);
  })) / 1024;
}
BENCHMARK(BM_LzmaUnpackFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_LzmaUnpackBuffer(benchmark::State& state) {
  prepare();
  const std::string packed = read_file(path("data.lzma"));
  for (auto _ : state) {
    std::string plain = packed;
    runtime::lzma::decompress(plain);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_size));
}
BENCHMARK(BM_LzmaUnpackBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_XzLzmaDecode(benchmark::State& state) {
  prepare();
  tool_loop(state, {"xz", "--format=lzma", "-dc", path("data.lzma")}, path("out.lzma-xz"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_size));
}
BENCHMARK(BM_XzLzmaDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_LzmaPack(benchmark::State& state) {
  prepare();
  const std::string plain = read_file(path("data"));
  for (auto _ : state) {
    std::string packed = plain;
    runtime::lzma::compress(packed);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_size));
}
BENCHMARK(BM_LzmaPack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PatchApply(benchmark::State& state) {
  prepare();
  const std::string old_data = read_file(path("data"));
  const std::string patch = read_file(path("ours.patch"));
  std::string out;
  for (auto _ : state) {
    runtime::bsdiff::apply_patch(old_data, patch, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_size));
}
BENCHMARK(BM_PatchApply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// As the update code does it: read old and patch from disk, apply, write the result.
void BM_PatchApplyFiles(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    std::string out;
    runtime::bsdiff::apply_patch(read_file(path("data")), read_file(path("ours.patch")), out);
    write_file(path("out.patched-ours"), out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_size));
}
BENCHMARK(BM_PatchApplyFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Bspatch(benchmark::State& state) {
  prepare();
  tool_loop(state, {"bspatch", path("data"), path("out.patched-tool"), path("tool.patch")});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k_size));
}
BENCHMARK(BM_Bspatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ZipAll(benchmark::State& state) {
  prepare();
  for (auto _ : state)
    runtime::zip_all(path("tree").c_str(), path("ours.zip").c_str(), "=== KESTREL VALID REPOSITORY ZIP ===");
  state.counters["files"] = 10000;
}
BENCHMARK(BM_ZipAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ZipTool(benchmark::State& state) {
  prepare();
  tool_loop(state, {"zip", "-q", "-r", "-9", "tool.zip", "tree"}, "", path(""), path("tool.zip"));
  state.counters["files"] = 10000;
}
BENCHMARK(BM_ZipTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
