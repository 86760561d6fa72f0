// Transfer speed beside the curl tool, in one run against one nginx on loopback: 5,000 files of
// 2-128 KiB fetched one after another through one client (curl -K on the same list), then one
// 1 GiB file. Prints files/s and MB/s of both, the best of three alternating rounds. Files live
// in memory (/dev/shm) when it exists, so that the figures are those of the transfers and not
// of the disk.
//
//   build/libs/internet/kstnetwork-internet-transfer-benchmark [files] [big file MiB]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "curl_tool.h"
#include "internet/http/client.h"
#include "internet/http/writers.h"
#include "nginx.h"
#include "temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void report(const char* who, const char* what, std::size_t files, std::uint64_t bytes, double seconds) {
  std::printf("%-6s %-10s %6zu files %10.1f MB in %7.3f s: %9.1f files/s %8.1f MB/s\n", who, what, files,
              double(bytes) / 1e6, seconds, double(files) / seconds, double(bytes) / 1e6 / seconds);
}

// Fetches the names one after another through one client; returns the seconds taken.
// Every round downloads afresh: nothing is left to resume.
void clear(const std::vector<std::string>& names, const std::string& out) {
  for (const std::string& name : names) std::remove((out + "/" + name).c_str());
}

double with_client(const kst_testing::nginx_t& server, const std::vector<std::string>& names, const std::string& out) {
  clear(names, out);
  // With a statistics record, as the repository's clients have one.
  network::http::stat_t stat;
  network::http_t client({}, &stat, 0);
  client.use_http_two(false);
  const auto start = clock_type::now();
  for (const std::string& name : names) {
    network::http_file_writer_t writer((out + "/" + name).c_str());
    client.talk(writer, server.address(), name);
    if (client.result.code != 200) {
      std::fprintf(stderr, "%s: status %d\n", name.c_str(), client.result.code);
      std::exit(1);
    }
  }
  return seconds_since(start);
}

double with_curl(const kst_testing::nginx_t& server, const std::vector<std::string>& names, const std::string& out,
                 const std::string& config) {
  kst_testing::curl_list_t list;
  for (const std::string& name : names) list.emplace_back(server.url("/" + name), out + "/" + name);
  kst_testing::write_curl_config(list, config);
  clear(names, out);
  return kst_testing::run_curl_config(config);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const std::uint64_t big_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  kst_testing::temp_dir_t root("kst-bench-root"), ours("kst-bench-ours"), theirs("kst-bench-curl");

  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> size(2 * 1024, 128 * 1024);
  std::vector<std::string> names;
  std::uint64_t bytes = 0;
  std::string block(128 * 1024, '\0');
  for (char& c : block) c = static_cast<char>(random());
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("f" + std::to_string(i) + ".bin");
    const std::size_t n = size(random);
    kst_testing::write_file(root / names.back(), block.substr(i % 1024, n));
    bytes += n;
  }
  {
    std::string mib(1 << 20, '\0');
    for (char& c : mib) c = static_cast<char>(random());
    FILE* big = std::fopen((root / "big.bin").c_str(), "wb");
    for (std::uint64_t i = 0; i < big_mib; ++i) std::fwrite(mib.data(), 1, mib.size(), big);
    std::fclose(big);
  }
  kst_testing::nginx_t server({.root = root.path()});

  // Alternating rounds, so that neither side gets a warmer cache; the best of three counts.
  const std::vector<std::string> big{"big.bin"};
  const std::uint64_t big_bytes = big_mib << 20;
  double best[4] = {1e9, 1e9, 1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    best[0] = std::min(best[0], with_client(server, names, ours.path()));
    best[1] = std::min(best[1], with_curl(server, names, theirs.path(), root / "small.curl"));
    best[2] = std::min(best[2], with_client(server, big, ours.path()));
    best[3] = std::min(best[3], with_curl(server, big, theirs.path(), root / "big.curl"));
  }
  report("client", "small", count, bytes, best[0]);
  report("curl", "small", count, bytes, best[1]);
  report("client", "1 file", 1, big_bytes, best[2]);
  report("curl", "1 file", 1, big_bytes, best[3]);
  return 0;
}
