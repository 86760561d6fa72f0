// File-to-file codecs beside the standard tools, in one run: the wall time and the peak
// resident memory of each, every operation in a process of its own.
//   LZMA packing of a 64 MiB and a 256 MiB file (ours beside `xz --format=lzma -5`): our
//     memory must not follow the size of the file;
//   patch application to a 64 MiB and a 128 MiB file (ours beside `bspatch` with the same
//     blocks): at most bspatch's memory, at most 1.1 times its time;
//   unpacking an archive of 10,000 files (unzip_all beside `unzip -q`): at most its time.
// The data is made once under $KST_BENCH_DIR (default /tmp/kst-codecs-bench) and reused.
// Usage: kstportable-codecs-file-bench [pack] [patch] [unzip]   (all three without arguments)
#define KST_TEST_BINARY_DIR "/tmp"
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>

#include "codec_test_util.h"
#include "runtime/codecs/bsdiff.h"
#include "runtime/codecs/lzma.h"
#include "runtime/codecs/unzip.h"
#include "runtime/codecs/zip.h"

namespace {

using codec_test::exists;
using codec_test::read_file;
using codec_test::run_tool;
using codec_test::write_file;

std::string path(const std::string& name) { return codec_test::bench_path(name); }

struct measure_t {
  double seconds = 0;  // wall time
  double cpu = 0;      // user and system time: steadier than the wall time on a busy machine
  double peak_mib = 0;
};

// Runs the program with its arguments (standard output to `out` when given) and measures it.
measure_t measure(const std::vector<std::string>& args, const std::string& out = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    throw std::runtime_error("cannot start " + args[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " " + args[1] + " failed");
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {took.count(), seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_maxrss) / 1024};
}

// The best time and the largest peak of a few runs; `before` runs ahead of each, untimed.
measure_t best_of(int runs, const std::vector<std::string>& args, const std::string& out = "",
                  const std::function<void()>& before = {}) {
  measure_t best{1e30, 1e30, 0};
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    const measure_t m = measure(args, out);
    best.seconds = std::min(best.seconds, m.seconds);
    best.cpu = std::min(best.cpu, m.cpu);
    best.peak_mib = std::max(best.peak_mib, m.peak_mib);
  }
  return best;
}

void row(const std::string& what, const measure_t& ours, const std::string& tool, const measure_t& theirs) {
  std::printf("%-19s ours %7.2f s (cpu %6.2f s) %6.1f MiB | %-8s %7.2f s (cpu %6.2f s) %6.1f MiB | "
              "time %.2fx cpu %.2fx memory %.2fx\n",
              what.c_str(), ours.seconds, ours.cpu, ours.peak_mib, tool.c_str(), theirs.seconds, theirs.cpu,
              theirs.peak_mib, ours.seconds / theirs.seconds, ours.cpu / theirs.cpu, ours.peak_mib / theirs.peak_mib);
  std::fflush(stdout);
}

std::string self;

void make_data(const std::string& name, size_t size, uint32_t seed) {
  if (exists(path(name))) return;
  std::cerr << "making " << path(name) << "\n";
  write_file(path(name), codec_test::sample_data(size, seed));
}

void prepare_pack() {
  for (const size_t mib : {64u, 256u}) make_data("data" + std::to_string(mib), mib << 20, static_cast<uint32_t>(mib));
}

void bench_pack() {
  for (const size_t mib : {64u, 256u}) {
    const std::string name = "data" + std::to_string(mib);
    const measure_t ours = best_of(1, {self, "--pack", path(name), path(name + ".lzma")});
    const measure_t xz = best_of(1, {"xz", "--format=lzma", "-5", "-c", path(name)}, path(name + ".xz.lzma"));
    row("pack " + std::to_string(mib) + " MiB", ours, "xz -5", xz);
  }
}

// Writes the raw blocks as a patch of ours and as a BSDIFF40 patch (bzip2-compressed blocks).
void write_patches(const std::string& prefix, int64_t new_size, const std::string& ctrl, const std::string& diff,
                   const std::string& extra) {
  const auto number = [](int64_t v) {
    std::string out;
    uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i, m >>= 8) out += static_cast<char>(i == 7 && v < 0 ? (m & 0x7F) | 0x80 : m & 0xFF);
    return out;
  };
  write_file(path(prefix + ".patch"), number(0xECDF0001LL) + number(new_size) + number(static_cast<int64_t>(ctrl.size())) +
                                          number(static_cast<int64_t>(diff.size())) +
                                          number(static_cast<int64_t>(extra.size())) + ctrl + diff + extra);
  std::string compressed[3];
  const std::string* blocks[3] = {&ctrl, &diff, &extra};
  for (int i = 0; i < 3; ++i) {
    write_file(path("block"), *blocks[i]);
    if (run_tool({"bzip2", "-9", "-c", path("block")}, path("block.bz2")) != 0) throw std::runtime_error("bzip2 failed");
    compressed[i] = read_file(path("block.bz2"));
  }
  write_file(path(prefix + ".bsdiff"), "BSDIFF40" + number(static_cast<int64_t>(compressed[0].size())) +
                                           number(static_cast<int64_t>(compressed[1].size())) + number(new_size) +
                                           compressed[0] + compressed[1] + compressed[2]);
  std::remove(path("block").c_str());
  std::remove(path("block.bz2").c_str());
}

// The new version of the old file as a patch would give it: every MiB of the old data with a
// few dozen bytes changed and 64 new bytes after it.
void make_patch_data(size_t mib) {
  const std::string old_name = "old" + std::to_string(mib);
  make_data(old_name, mib << 20, static_cast<uint32_t>(1000 + mib));
  const std::string prefix = "new" + std::to_string(mib);
  if (exists(path(prefix + ".patch")) && exists(path(prefix + ".bsdiff")) && exists(path(prefix))) return;
  std::cerr << "making the patches of " << path(old_name) << "\n";
  const std::string old_data = read_file(path(old_name));
  std::mt19937 rng(static_cast<uint32_t>(mib));
  std::string ctrl, diff, extra, new_data;
  const auto number = [](int64_t v, std::string& out) {
    for (int i = 0; i < 8; ++i, v >>= 8) out += static_cast<char>(v & 0xFF);
  };
  for (size_t at = 0; at < old_data.size(); at += 1 << 20) {
    const size_t n = std::min<size_t>(1 << 20, old_data.size() - at);
    std::string d(n, '\0');
    for (int i = 0; i < 40; ++i) d[rng() % n] = static_cast<char>(1 + rng() % 255);
    std::string e(64, '\0');
    for (char& c : e) c = static_cast<char>(rng());
    number(static_cast<int64_t>(n), ctrl);
    number(64, ctrl);
    number(0, ctrl);
    for (size_t i = 0; i < n; ++i) new_data += static_cast<char>(old_data[at + i] + d[i]);
    new_data += e;
    diff += d;
    extra += e;
  }
  write_patches(prefix, static_cast<int64_t>(new_data.size()), ctrl, diff, extra);
  write_file(path(prefix), new_data);
}

void prepare_patch() {
  for (const size_t mib : {64u, 128u}) make_patch_data(mib);
}

void bench_patch() {
  for (const size_t mib : {64u, 128u}) {
    const std::string old_name = path("old" + std::to_string(mib)), prefix = path("new" + std::to_string(mib));
    const measure_t ours = best_of(3, {self, "--patch", old_name, prefix + ".patch", prefix + ".ours"});
    const measure_t tool = best_of(3, {"bspatch", old_name, prefix + ".tool", prefix + ".bsdiff"});
    if (run_tool({"cmp", "-s", prefix + ".ours", prefix}) != 0 || run_tool({"cmp", "-s", prefix + ".tool", prefix}) != 0)
      throw std::runtime_error("a patched file differs from the new version");
    row("patch " + std::to_string(mib) + " MiB", ours, "bspatch", tool);
  }
}

void prepare_unzip() {
  const std::string archive = path("unzip-tree.zip");
  if (!exists(archive)) {
    std::cerr << "making an archive of 10,000 files\n";
    std::mt19937 rng(7);
    const std::string tree = path("unzip-tree");
    ::mkdir(tree.c_str(), 0755);
    for (int d = 0; d < 100; ++d) {
      const std::string dir = tree + "/d" + std::to_string(d);
      ::mkdir(dir.c_str(), 0755);
      for (int f = 0; f < 100; ++f)
        write_file(dir + "/f" + std::to_string(f), codec_test::sample_data(512 + rng() % 16384, rng()));
    }
    runtime::zip_all(tree.c_str(), archive.c_str(), nullptr);
    std::filesystem::remove_all(tree);
  }
}

void bench_unzip() {
  const std::string archive = path("unzip-tree.zip");
  const std::string out = path("unpacked");
  const auto fresh = [&] { std::filesystem::remove_all(out); };
  const measure_t ours = best_of(3, {self, "--unzip", archive, out}, "", fresh);
  const measure_t tool = best_of(3, {"unzip", "-q", archive, "-d", out}, "", fresh);
  fresh();
  row("unzip 10,000 files", ours, "unzip -q", tool);
}

}  // namespace

int main(int argc, char** argv) {
  self = argv[0];
  try {
    // One operation of ours, in a process of its own.
    if (argc == 4 && std::strcmp(argv[1], "--pack") == 0) {
      runtime::lzma::pack(argv[2], argv[3]);
      return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "--patch") == 0) {
      runtime::bsdiff::apply_patch(argv[2], argv[3], argv[4]);
      return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--unzip") == 0) {
      runtime::unzip_all(argv[2], argv[3]);
      return 0;
    }
    // The data is made by a process of its own, so that this one stays small: a process it
    // starts begins with its resident memory.
    if (argc == 3 && std::strcmp(argv[1], "--prepare") == 0) {
      ::mkdir(path("").c_str(), 0755);
      const std::string what = argv[2];
      if (what == "pack") prepare_pack();
      if (what == "patch") prepare_patch();
      if (what == "unzip") prepare_unzip();
      return 0;
    }
    std::set<std::string> chosen(argv + 1, argv + argc);
    if (chosen.empty()) chosen = {"pack", "patch", "unzip"};
    const std::pair<const char*, void (*)()> benches[] = {{"pack", bench_pack}, {"patch", bench_patch}, {"unzip", bench_unzip}};
    for (const auto& [name, bench] : benches) {
      if (chosen.count(name) == 0) continue;
      measure({self, "--prepare", name});
      bench();
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
