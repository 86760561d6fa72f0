// Digest throughput over a 64 MiB buffer and a 64 MiB file, beside OpenSSL's own MD5 loop.
#include "runtime/hash/digest.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// 64 MiB, a multiple of 32768 (2048 steps).
constexpr std::size_t k_size = 64u << 20;

const std::string& buffer() {
  // Built once on first call. Each byte is the top byte of a linear congruential step seeded with
  // 12345, so every run hashes the same data.
  static const std::string data = [] {
    std::string s(k_size, '\0');
    unsigned x = 12345;
    for (char& c : s) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    return s;
  }();
  return data;
}

// The file lives as long as the program; KST_BENCH_FILE names an existing one instead.
const std::string& file() {
  static const std::string path = [] {
    if (const char* given = std::getenv("KST_BENCH_FILE")) return std::string(given);
    // A file created here is written from the same buffer and unlinked at exit. A short write
    // aborts the run.
    char pattern[] = "/tmp/kst-hash-bench-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0 || write(fd, buffer().data(), k_size) != static_cast<ssize_t>(k_size)) std::abort();
    close(fd);
    std::atexit([] { unlink(file().c_str()); });
    // Prints the path so the file can be found or reused through KST_BENCH_FILE.
    std::fprintf(stderr, "benchmark file: %s\n", pattern);
    return std::string(pattern);
  }();
  return path;
}

template <class Digest>
void buffer_digest(benchmark::State& state) {
  const std::string& data = buffer();
  for (auto _ : state) {
    Digest d;
    d.feed(runtime::lstr_t(data));
    benchmark::DoNotOptimize(d.finalize().raw_digest());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}

template <class Digest>
void file_digest(benchmark::State& state) {
  const std::string& path = file();
  for (auto _ : state) {
    Digest d;
    benchmark::DoNotOptimize(d.update_from_file(path.c_str()).finalize().raw_digest());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}

// OpenSSL's EVP MD5 over the same buffer, in the 32 KiB steps of the file digest.
void openssl_md5(benchmark::State& state) {
  const std::string& data = buffer();
  // The method is fetched once outside the loop and freed after it.
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md5, nullptr);
    // k_size divides evenly by 32768, so there is no tail step.
    for (std::size_t i = 0; i < k_size; i += 32768) EVP_DigestUpdate(ctx, data.data() + i, 32768);
    unsigned char out[16];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_size));
}

BENCHMARK(openssl_md5)->Unit(benchmark::kMillisecond);
BENCHMARK(buffer_digest<runtime::hash::md5_t>)->Name("md5_buffer")->Unit(benchmark::kMillisecond);
BENCHMARK(file_digest<runtime::hash::md5_t>)->Name("md5_file")->Unit(benchmark::kMillisecond);
BENCHMARK(buffer_digest<runtime::hash::sha256_t>)->Name("sha256_buffer")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
