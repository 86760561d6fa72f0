// GOST on the road of every download: signature checks per second, and GOST R 34.11-94 digests
// of one 64 MiB file by this library and by the OpenSSL GOST engine (the openssl program), both
// measured in CPU time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/hash/digest.h"
#include "runtime/security/gost_signature.h"

// The environment passed to posix_spawnp for the openssl child.
extern char** environ;

namespace {

// 64 MiB is 67108864 bytes.
constexpr std::size_t k_file_size = 64u << 20;

// One 64 MiB file of random bytes for the whole run, removed at the end.
class data_file_t {
 public:
  // Creates a private temporary directory, aborting if that fails. It fills the file with a
  // fixed-seed stream in 512 KiB writes (65536 64-bit words), so 128 writes make 64 MiB.
  data_file_t() {
    std::string templ = (std::filesystem::temp_directory_path() / "kstgostbench.XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    dir_ = templ;
    path_ = dir_ + "/data";
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> block(1 << 16);
    std::ofstream out(path_, std::ios::binary);
    for (std::size_t done = 0; done < k_file_size; done += block.size() * 8) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // Removes the directory together with the data file.
  ~data_file_t() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// A function-local static creates the file on first use, so benchmarks that never call this pay
// nothing. The file is removed at program exit.
const std::string& data_file() {
  static data_file_t file;
  return file.path();
}

void BM_SignatureCheck(benchmark::State& state) {
  runtime::security::gost_signature_t key;
  key.create_key();
  unsigned digest[8] = {0x01234567, 0x89abcdef, 3, 4, 5, 6, 7, 8}, r[8], s[8];
  // Signing happens once. The loop times only the check of that signature.
  key.sign(digest, r, s);
  for (auto _ : state) benchmark::DoNotOptimize(key.check(digest, r, s));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignatureCheck);

// A signed listing of 256 KiB checked as the repository does: digest, compare, check.
void BM_SignedListingCheck(benchmark::State& state) {
  runtime::security::gost_signature_t key;
  key.create_key();
  // The process id in the file name keeps concurrent runs from using the same file.
  const std::string file = std::filesystem::temp_directory_path() / ("kstgostlist." + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary) << std::string(256 << 10, 'x');
  key.sign_file(file);
  // The signed file is read back whole and then deleted, so every iteration checks from memory.
  std::ifstream in(file, std::ios::binary);
  const std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(file);
  for (auto _ : state)
    if (key.check_file(listing.data(), listing.size()) != 0) state.SkipWithError("check failed");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(listing.size()));
}
BENCHMARK(BM_SignedListingCheck);

// Each pass opens, digests and finalizes the 64 MiB file with a fresh digest object.
void BM_GostDigestFile(benchmark::State& state) {
  const std::string& path = data_file();
  for (auto _ : state) {
    runtime::hash::gost_t digest;
    digest.update_from_file(path.c_str());
    digest.finalize();
    benchmark::DoNotOptimize(digest.raw_digest());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_file_size));
}
// Three iterations only, since each one digests 64 MiB.
BENCHMARK(BM_GostDigestFile)->Iterations(3)->Unit(benchmark::kMillisecond);

// `openssl dgst -engine gost -md_gost94 FILE`, timed by the CPU time of the child process.
void BM_OpenSslGostEngineDigestFile(benchmark::State& state) {
  const std::string& path = data_file();
  std::vector<std::string> args = {"openssl", "dgst", "-engine", "gost", "-md_gost94", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to /dev/null, so only its run time matters.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("openssl cannot be started");
      break;
    }
    int status = 0;
    rusage usage{};
    // wait4 collects the child's resource usage along with its exit status. A failed or nonzero
    // exit stops the run with an error.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
    // The iteration time is the child's user plus system CPU time. For example, 1.2 s user and 0.3
    // s system record 1.5 s; UseManualTime makes this the reported time.
    state.SetIterationTime(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_file_size));
}
BENCHMARK(BM_OpenSslGostEngineDigestFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
