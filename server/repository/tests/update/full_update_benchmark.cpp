// A product's full download beside the curl tool, in one run against nginx on loopback: a
// product of 5,000 files of 2-128 KiB published by the test update network, updated from
// nothing into a repository by the product update (the "current" file and the state listing
// checked, every file checked, the new revision checked and put in place), and the same files
// fetched by curl -K one after another; then the product loaded from disk (every file read),
// the update again with nothing changed, and the full update to a new revision with 1 % of the
// files changed (the others carried over from the old revision). The product is loaded twice:
// by a process of its own, as the program's next run loads it (every file read), and by the
// process that downloaded it (the digests it took of the files it wrote hold). Prints the times,
// files/s and MB/s, the best of three rounds. Files live in memory (/dev/shm) when it exists.
//
//   build/server/repository/kstrepository-full-update-benchmark [files]
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "curl_tool.h"
#include "nginx.h"
#include "runtime/fs/file_ops.h"
#include "server/repository/host/server.h"
#include "server/repository/product/product.h"
#include "server/repository/update/downloader.h"
#include "temp_dir.h"
#include "testnet.h"

namespace {

namespace upn = kst_testing::upn;
using clock_type = std::chrono::steady_clock;
using namespace server::repository;

const char* const k_product = "10-kstbases";
const char* const k_revision = "12020210401000000";
const char* const k_newer = "12020210402000000";

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

void report(const char* who, std::size_t files, std::uint64_t bytes, double seconds) {
  std::printf("%-26s %6zu files %10.1f MB in %7.3f s: %9.1f files/s %8.1f MB/s\n", who, files, double(bytes) / 1e6,
              seconds, double(files) / seconds, double(bytes) / 1e6 / seconds);
}

class progress_t : public update_cb_t {
 public:
  void file_progress(const std::string&, std::uint64_t, std::uint32_t, std::uint32_t) override {}
};

struct times_t {
  double full = 0;
  double again = 0;
  double load = 0;
  double load_anew = 0;
  double newer = 0;
};

sh_product_t load_product(const std::string& location, const server_t& host) {
  return std::make_shared<product_t>(k_product, location, runtime::sh_string_t(host.etc_dir()), host.file_cache(),
                                     false, nullptr, utils::product_revs_t());
}

// What this program does when it is started with "--load": loads the product from `location`
// with the update key `key` and the work directory `work_dir`, and prints the seconds it took.
int load_only(const std::string& location, const std::string& key, const std::string& work_dir) {
  server_t::settings_t settings;
  settings.work_dir = work_dir;
  const server_t host(settings);
  runtime::file::create_path(host.etc_dir(), 0755);
  runtime::file::copy(key, host.etc_dir() + "/update.upub", false, false, false, false, false);
  const auto start = clock_type::now();
  const sh_product_t product = load_product(location, host);
  const double seconds = seconds_since(start);
  if (!product->current_revision()) return 1;
  std::printf("%.6f\n", seconds);
  return 0;
}

// The seconds a process of its own takes to load the product.
double load_in_new_process(const std::string& location, const std::string& key, const std::string& work_dir) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) std::exit(1);
  self[length] = '\0';
  kst_testing::child_process_t::options_t options;
  options.output_file = work_dir + ".out";
  kst_testing::child_process_t child({self, "--load", location, key, work_dir}, options);
  if (child.wait() != 0) {
    std::fprintf(stderr, "the product did not load: %s\n", kst_testing::read_file(options.output_file).c_str());
    std::exit(1);
  }
  return std::stod(kst_testing::read_file(options.output_file));
}

// A repository from nothing: the full update, then a product loaded from disk, updated again,
// and updated to the newer revision that `newer_server` publishes.
times_t with_update(const upn::served_network_t& served, const std::string& newer_server, const std::string& scratch) {
  runtime::file::remove(scratch, true);
  server_t::settings_t settings;
  settings.work_dir = scratch + "/.server";
  server_t host(settings);
  runtime::file::create_path(host.etc_dir(), 0755);
  served.key().save_public(host.etc_dir() + "/update.upub");
  const std::string location = scratch + "/repository/" + k_product;
  runtime::file::create_path(location, 0755);
  const auto progress = std::make_shared<progress_t>();
  const auto update = [&](product_t& product, const std::string& server) {
    update_req_t request(k_product, host, nullptr);
    request.connopts.proto = network::net_proto::http;
    utils::downloader_t downloader(request, {server, served.base_path(), {}}, nullptr, nullptr);
    const int code = product.update(progress, downloader);
    if (code != rc_updated && code != rc_up_to_date) {
      std::fprintf(stderr, "update failed with %d: %s\n", code, request.message.c_str());
      std::exit(1);
    }
  };
  times_t times;
  auto start = clock_type::now();
  update(*load_product(location, host), served.server());
  times.full = seconds_since(start);
  times.load_anew = load_in_new_process(location, host.etc_dir() + "/update.upub", scratch + "/.load");
  start = clock_type::now();
  const sh_product_t loaded = load_product(location, host);
  times.load = seconds_since(start);
  start = clock_type::now();
  update(*loaded, served.server());
  times.again = seconds_since(start);
  start = clock_type::now();
  update(*loaded, newer_server);
  times.newer = seconds_since(start);
  return times;
}

double with_curl(const upn::served_network_t& served, const upn::revision_t& revision, const std::string& scratch,
                 const std::string& config) {
  runtime::file::remove(scratch, true);
  runtime::file::create_path(scratch, 0755);
  kst_testing::curl_list_t list;
  for (std::size_t i = 0; i < revision.files.size(); ++i) {
    list.emplace_back("http://" + served.server() + served.base_path() + "kstbases/" + k_revision + "/" +
                          revision.files[i].name,
                      scratch + "/" + std::to_string(i));
  }
  kst_testing::write_curl_config(list, config);
  return kst_testing::run_curl_config(config);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--load") return load_only(argv[2], argv[3], argv[4]);
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  kst_testing::temp_dir_t scratch("kst-bench-scratch");

  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> size(2 * 1024, 128 * 1024);
  upn::revision_t revision{k_revision, {}, {}};
  std::uint64_t bytes = 0;
  for (int d = 0; d < 50; ++d) revision.dirs.push_back("d" + std::to_string(d));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = size(random);
    revision.files.push_back(upn::make_file("d" + std::to_string(i % 50) + "/f" + std::to_string(i), n, i));
    bytes += n;
  }
  upn::network_t network;
  network.products.push_back({k_product, {revision}});
  const upn::served_network_t served(network);
  // The newer revision, 1 % of its files changed, beside the first one and signed with the
  // same key; without differential listings, so that the full update takes it.
  upn::revision_t newer = revision;
  newer.number = k_newer;
  std::size_t changed = 0;
  for (std::size_t i = 50; i < count; i += 100, ++changed) {
    newer.files[i] = upn::make_file(newer.files[i].name, size(random), count + i);
  }
  upn::network_t both;
  both.products.push_back({k_product, {revision, newer}});
  both.products[0].diffs = false;
  kst_testing::temp_dir_t newer_root("kst-bench-newer");
  upn::write(newer_root.path(), both, served.key());
  const kst_testing::nginx_t newer_server({.root = newer_root.path()});

  times_t best{1e9, 1e9, 1e9, 1e9, 1e9};
  double curl = 1e9;
  for (int round = 0; round < 3; ++round) {
    const times_t times = with_update(served, newer_server.address(), scratch / "ours");
    best.full = std::min(best.full, times.full);
    best.again = std::min(best.again, times.again);
    best.load = std::min(best.load, times.load);
    best.load_anew = std::min(best.load_anew, times.load_anew);
    best.newer = std::min(best.newer, times.newer);
    curl = std::min(curl, with_curl(served, revision, scratch / "curl", scratch / "files.curl"));
  }
  report("full update", count, bytes, best.full);
  report("curl -K", count, bytes, curl);
  std::printf("%-26s %7.3f s (%.2f %% of the full update)\n", "update, nothing changed", best.again,
              100.0 * best.again / best.full);
  std::printf("%-26s %7.3f s\n", "product load, new process", best.load_anew);
  std::printf("%-26s %7.3f s\n", "product load, same process", best.load);
  std::printf("%-26s %7.3f s (%zu files changed, %zu carried over)\n", "update to a newer revision", best.newer,
              changed, count - changed);
  return 0;
}
