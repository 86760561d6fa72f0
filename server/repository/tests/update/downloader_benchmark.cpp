// Downloads beside the curl tool, in one run against one nginx on loopback: 5,000 files of
// 2-128 KiB fetched one after another through the downloader into a revision directory and the
// file cache (checked for size and MD5), deferred and one at a time, by curl -K on the same
// list, and by the transfer client alone (unchecked, as curl). Prints files/s and MB/s of each,
// the best of three alternating rounds. Files live in memory (/dev/shm) when it exists, so that
// the figures are those of the work and not of the disk.
//
//   build/server/repository/kstrepository-downloader-benchmark [files]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "curl_tool.h"
#include "nginx.h"
#include "internet/http/client.h"
#include "internet/http/writers.h"
#include "runtime/fs/file_ops.h"
#include "runtime/hash/digest.h"
#include "server/repository/host/server.h"
#include "server/repository/update/downloader.h"
#include "temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
using server::repository::utils::downloader_t;

struct file_t {
  std::string name;
  std::string md5;
  std::uint32_t size;
};

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void report(const char* who, std::size_t files, std::uint64_t bytes, double seconds) {
  std::printf("%-22s %6zu files %10.1f MB in %7.3f s: %9.1f files/s %8.1f MB/s\n", who, files, double(bytes) / 1e6,
              seconds, double(files) / seconds, double(bytes) / 1e6 / seconds);
}

// A callback that takes the progress, as the program's progress printer does.
class progress_t : public server::repository::update_cb_t {
 public:
  void file_progress(const std::string&, std::uint64_t, std::uint32_t, std::uint32_t received) override {
    bytes = received;
  }
  std::uint32_t bytes = 0;
};

// Every round starts with an empty work directory (file cache) and revision directory.
double with_downloader(const kst_testing::nginx_t& server, const std::vector<file_t>& files,
                       const std::string& scratch, bool deferred) {
  runtime::file::remove(scratch, true);
  server_t::settings_t settings;
  settings.work_dir = scratch + "/.server";
  server_t host(settings);
  server::repository::update_req_t request("10-kstbases", host, {});
  request.connopts.proto = network::net_proto::http;
  const std::string revision = scratch + "/10-kstbases/12020210331000000";
  runtime::file::create_path(revision, 0755);
  const auto callback = std::make_shared<progress_t>();

  const auto start = clock_type::now();
  downloader_t downloader(request, {server.address(), "/", {}}, {}, nullptr);
  std::string address;
  for (const file_t& file : files) {
    const std::string name = "12020210331000000/" + file.name;
    if (deferred) {
      downloader.download_deferred(callback, name, revision + "/" + file.name, false, file.md5, file.size, address);
    } else {
      downloader.download(callback, name, revision + "/" + file.name, false, file.md5, file.size, address);
    }
  }
  downloader.finish();
  return seconds_since(start);
}

// The transfer client alone: what the downloader adds is the difference.
double with_client(const kst_testing::nginx_t& server, const std::vector<file_t>& files, const std::string& scratch) {
  runtime::file::remove(scratch, true);
  runtime::file::create_path(scratch, 0755);
  network::http_t client({}, nullptr, 0);
  const auto start = clock_type::now();
  for (const file_t& file : files) {
    network::http_file_writer_t writer((scratch + "/" + file.name).c_str());
    client.talk(writer, server.address(), "/kstbases/12020210331000000/" + file.name);
  }
  return seconds_since(start);
}

double with_curl(const kst_testing::nginx_t& server, const std::vector<file_t>& files, const std::string& scratch,
                 const std::string& config) {
  runtime::file::remove(scratch, true);
  runtime::file::create_path(scratch, 0755);
  kst_testing::curl_list_t list;
  for (const file_t& file : files) {
    list.emplace_back(server.url("/kstbases/12020210331000000/" + file.name), scratch + "/" + file.name);
  }
  kst_testing::write_curl_config(list, config);
  return kst_testing::run_curl_config(config);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  kst_testing::temp_dir_t root("kst-bench-root"), scratch("kst-bench-scratch");

  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> size(2 * 1024, 128 * 1024);
  std::vector<file_t> files;
  std::uint64_t bytes = 0;
  std::string block(256 * 1024, '\0');
  for (char& c : block) c = static_cast<char>(random());
  const std::string dir = root / "kstbases/12020210331000000";
  runtime::file::create_path(dir, 0755);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = size(random);
    const std::string content = block.substr(i % 4096 * 32, n);
    runtime::hash::md5_t digest;
    digest.feed(content);
    files.push_back({"f" + std::to_string(i) + ".bin", digest.finalize().hex_digest(), static_cast<std::uint32_t>(n)});
    kst_testing::write_file(dir + "/" + files.back().name, content);
    bytes += n;
  }
  kst_testing::nginx_t server({.root = root.path()});

  // Alternating rounds, so that no side gets a warmer cache; the best of three counts.
  double best[4] = {1e9, 1e9, 1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    best[0] = std::min(best[0], with_downloader(server, files, scratch / "ours", true));
    best[1] = std::min(best[1], with_downloader(server, files, scratch / "ours", false));
    best[2] = std::min(best[2], with_curl(server, files, scratch / "curl", root / "files.curl"));
    best[3] = std::min(best[3], with_client(server, files, scratch / "client"));
  }
  report("downloader, deferred", count, bytes, best[0]);
  report("downloader, one by one", count, bytes, best[1]);
  report("curl -K", count, bytes, best[2]);
  report("transfer client alone", count, bytes, best[3]);
  return 0;
}
