// A file buffer streaming a file from the page cache (every block read and released, as a
// socket does once it has written it) beside `dd if=FILE of=/dev/null bs=8k` reading the same
// file in the same run. The file is read once before the rounds so both find it cached; each
// figure is the best of three alternating rounds.
//
//   build/libs/network/kstnetwork-core-file-buffer-benchmark [MiB]     (1024 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "child_process.h"
#include "network/stream/data_buffer.h"
#include "temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Seconds dd takes for the file; a negative value when it failed.
double dd_seconds(const std::string& path) {
  kst_testing::child_process_t::options_t quiet;
  const auto start = clock_type::now();
  kst_testing::child_process_t dd({"dd", "if=" + path, "of=/dev/null", "bs=8k"}, quiet);
  const int status = dd.wait();
  return status == 0 ? seconds_since(start) : -1;
}

// Seconds the file buffer takes for the file; a negative value when bytes went missing.
double buffer_seconds(const std::string& path, unsigned long long expected) {
  const auto start = clock_type::now();
  const network::stream::shared_data file = network::stream::data_buffer::create_from_file(path);
  unsigned long long total = 0;
  for (network::stream::data_block b = file->next(); b && b->length != 0; b = file->next()) {
    total += b->length;
    b->written();
  }
  const double taken = seconds_since(start);
  return total == expected ? taken : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const unsigned long long size = mib << 20;
  kst_testing::temp_dir_t dir("kst-file-buffer-bench");
  const std::string path = dir / "data";
  {
    kst_testing::child_process_t::options_t quiet;
    kst_testing::child_process_t fill(
        {"dd", "if=/dev/zero", "of=" + path, "bs=1M", "count=" + std::to_string(mib)}, quiet);
    if (fill.wait() != 0) {
      std::fprintf(stderr, "unable to write %s\n", path.c_str());
      return 1;
    }
  }
  dd_seconds(path);  // into the page cache
  double dd_best = 1e30, buffer_best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const double d = dd_seconds(path);
    const double b = buffer_seconds(path, size);
    if (d < 0 || b < 0) {
      std::fprintf(stderr, "a round failed (dd %.3f s, buffer %.3f s)\n", d, b);
      return 1;
    }
    dd_best = std::min(dd_best, d);
    buffer_best = std::min(buffer_best, b);
  }
  const double dd_rate = static_cast<double>(size) / dd_best / 1e6;
  const double buffer_rate = static_cast<double>(size) / buffer_best / 1e6;
  std::printf("file of %llu MiB from the page cache, best of 3\n", mib);
  std::printf("  dd bs=8k:     %8.1f MB/s\n", dd_rate);
  std::printf("  file buffer:  %8.1f MB/s  (%.2f of dd)\n", buffer_rate, buffer_rate / dd_rate);
  return 0;
}
