// Linking cached files into a new revision directory, beside `cp -al` of the same tree.
//
//   build/server/repository/kstrepository-link-benchmark [files]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "runtime/hash/digest.h"
#include "server/repository/cache/file_cache.h"
#include "server/repository/host/server.h"
#include "temp_dir.h"

namespace {

// The hex MD5 and byte length of one stored blob, the pair handed to link together with each new
// path.
struct content_t {
  std::string md5;
  std::uint32_t size;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  kst_testing::temp_dir_t dir("kst-link-bench");
  server_t::settings_t settings;
  settings.work_dir = dir / ".server";
  server_t host(settings);
  server::file_cache_t& cache = *host.file_cache();

  std::vector<content_t> contents;
  for (int i = 0; i < files; ++i) {
    // The padding grows with i and wraps every 1024 files, so sizes run from 512 bytes upward. For
    // i = 1025 the text is "file 1025" plus 513 'x', which is 522 bytes.
    const std::string data = "file " + std::to_string(i) + std::string(static_cast<std::size_t>(512 + i % 1024), 'x');
    runtime::hash::md5_t digest;
    digest.feed(data);
    contents.push_back({digest.finalize().hex_digest(), static_cast<std::uint32_t>(data.size())});
    // Every blob is in the cache under its digest before any timing starts, so the loops below
    // time only linking.
    cache.store_mem(data, contents.back().md5);
  }

  // The plain pass and the checked pass write into separate revision directories, so the second
  // pass never meets files left by the first.
  for (const bool check : {false, true}) {
    const std::string revision = dir / (check ? "rev-checked" : "rev-plain");
    const auto start = std::chrono::steady_clock::now();
    int linked = 0;
    for (int i = 0; i < files; ++i) {
      const content_t& c = contents[static_cast<std::size_t>(i)];
      // Paths spread over 100 subdirectories: i = 1234 goes to d34/f1234. Only links that return
      // true are counted.
      linked += cache.link(revision + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i), c.md5, c.size, check)
                    ? 1
                    : 0;
    }
    const double elapsed = seconds_since(start);
    std::printf("file_cache_t::link (check %-5s) %6d files in %.3f s: %9.0f files/s\n", check ? "true" : "false",
                linked, elapsed, linked / elapsed);
  }

  const auto start = std::chrono::steady_clock::now();
  // A hard-link copy of the whole cache directory is the baseline. Its rate uses files, not a
  // count of what cp made, and the exit status is printed so a failed copy shows.
  kst_testing::child_process_t cp({"cp", "-al", cache.path(), dir / "rev-cp"});
  const int status = cp.wait();
  const double elapsed = seconds_since(start);
  std::printf("cp -al of the cache tree         %6d files in %.3f s: %9.0f files/s (exit %d)\n", files, elapsed,
              files / elapsed, status);
  return 0;
}
