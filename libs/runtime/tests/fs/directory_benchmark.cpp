// Listing a directory of 100,000 entries with directory_t and walking it with iterate_tree,
// beside `ls -f | wc -l`, `find`, and `find -printf` with the fields of a status record on
// the same directory (their output lines are counted here, as wc -l would).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"

extern char** environ;

namespace {

constexpr int k_entries = 100000;

// The directory, made once for the whole run and removed at exit.
const std::string& tree() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kst-dir-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    const std::string d = tmpl;
    for (int i = 0; i < k_entries; ++i) {
      const std::string name = d + "/entry-" + std::to_string(i * 7919 % k_entries) + ".dat";
      const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) std::abort();
      close(fd);
    }
    std::atexit([] { std::filesystem::remove_all(dir); });
    return d;
  }();
  return dir;
}

// Runs the program with its output into a pipe and counts the lines it writes.
long count_lines_of(std::vector<std::string> argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  long lines = 0;
  char buffer[65536];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return lines;
}

void directory_listing(benchmark::State& state) {
  const std::string& dir = tree();
  for (auto _ : state) {
    const runtime::directory_t listing{runtime::lstr_t(dir)};
    if (listing.files.size() != k_entries) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(listing.files.back());
  }
  state.SetItemsProcessed(state.iterations() * k_entries);
}

void iterate_tree(benchmark::State& state) {
  const std::string& dir = tree();
  for (auto _ : state) {
    long seen = 0;
    const runtime::directory_t::visitor_t count = [&](const runtime::file_t&) { ++seen; };
    runtime::directory_t::iterate_tree(runtime::lstr_t(dir), false, count, count);
    if (seen != k_entries) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * k_entries);
}

void ls_f_wc_l(benchmark::State& state) {
  const std::string& dir = tree();
  for (auto _ : state)
    if (count_lines_of({"ls", "-f", dir}) != k_entries + 2) state.SkipWithError("wrong count");
  state.SetItemsProcessed(state.iterations() * k_entries);
}

void find_tree(benchmark::State& state) {
  const std::string& dir = tree();
  for (auto _ : state)
    if (count_lines_of({"find", dir}) != k_entries + 1) state.SkipWithError("wrong count");
  state.SetItemsProcessed(state.iterations() * k_entries);
}

// find reading the same record as the listing (type, size and the three times) per entry.
void find_with_status(benchmark::State& state) {
  const std::string& dir = tree();
  for (auto _ : state)
    if (count_lines_of({"find", dir, "-printf", "%y %s %A@ %T@ %C@\n"}) != k_entries + 1)
      state.SkipWithError("wrong count");
  state.SetItemsProcessed(state.iterations() * k_entries);
}

BENCHMARK(directory_listing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(iterate_tree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ls_f_wc_l)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(find_tree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(find_with_status)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
