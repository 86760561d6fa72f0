// A product's differential update beside the full download of the same revision, in one run
// against nginx on loopback: revision A of 5,000 files of 2-128 KiB, revision B with 1 % of
// them changed (a few bytes edited and some appended), published with the differential listing
// and patches from A. The repository at A (fetched from a server that offers A only, not
// timed) is updated to B by patches; a repository from nothing downloads B in full. Prints the
// bytes received (headers included) and the times, the best of three rounds. Files live in
// memory (/dev/shm) when it exists.
//
//   build/server/repository/kstrepository-diff-update-benchmark [files] [changed percent]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "internet/http/client.h"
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
const char* const k_a = "12020210401000000";
const char* const k_b = "12020210402000000";

class progress_t : public update_cb_t {
 public:
  void file_progress(const std::string&, std::uint64_t, std::uint32_t, std::uint32_t) override {}
  void start_full() override { full = true; }
  bool full = false;
};

struct outcome_t {
  double seconds = 0;
  std::uint64_t bytes = 0;
};

// A host and a repository directory of the product under `scratch`, made afresh.
class site_t {
 public:
  site_t(const upn::served_network_t& served, const std::string& scratch) : served_(served) {
    runtime::file::remove(scratch, true);
    settings_.work_dir = scratch + "/.server";
    host_ = std::make_unique<server_t>(settings_);
    runtime::file::create_path(host_->etc_dir(), 0755);
    served.key().save_public(host_->etc_dir() + "/update.upub");
    location_ = scratch + "/repository/" + k_product;
    runtime::file::create_path(location_, 0755);
  }

  // One update of the product from the server; exits on a failure, or when `by_patches` and
  // the update fell back to the full one.
  outcome_t update(const std::string& server, bool by_patches) {
    const auto product = std::make_shared<product_t>(k_product, location_, runtime::sh_string_t(host_->etc_dir()),
                                                     host_->file_cache(), false, nullptr, utils::product_revs_t());
    update_req_t request(k_product, *host_, nullptr);
    request.connopts.proto = network::net_proto::http;
    network::http::stat_t stat;
    utils::downloader_t downloader(request, {server, served_.base_path(), {}}, nullptr, &stat);
    const auto progress = std::make_shared<progress_t>();
    const auto start = clock_type::now();
    const int code = product->update(progress, downloader);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (code != rc_updated || (by_patches && progress->full)) {
      std::fprintf(stderr, "update failed with %d%s: %s\n", code, progress->full ? " (full update)" : "",
                   request.message.c_str());
      std::exit(1);
    }
    return {seconds, stat.bytes_in};
  }

 private:
  const upn::served_network_t& served_;
  server_t::settings_t settings_;
  std::unique_ptr<server_t> host_;
  std::string location_;
};

void report(const char* who, std::size_t files, const outcome_t& outcome) {
  std::printf("%-24s %6zu files fetched or patched: %10.3f MB received in %7.3f s\n", who, files,
              double(outcome.bytes) / 1e6, outcome.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const double percent = argc > 2 ? std::strtod(argv[2], nullptr) : 1.0;
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  kst_testing::temp_dir_t scratch("kst-bench-scratch");

  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> size(2 * 1024, 128 * 1024);
  upn::revision_t a{k_a, {}, {}};
  for (int d = 0; d < 50; ++d) a.dirs.push_back("d" + std::to_string(d));
  for (std::size_t i = 0; i < count; ++i) {
    a.files.push_back(upn::make_file("d" + std::to_string(i % 50) + "/f" + std::to_string(i), size(random), i));
  }
  upn::revision_t b = a;
  b.number = k_b;
  const std::size_t step = std::max<std::size_t>(1, static_cast<std::size_t>(100.0 / percent));
  std::size_t changed = 0;
  for (std::size_t i = step / 2; i < count; i += step, ++changed) {
    std::string& content = b.files[i].content;
    for (std::size_t at = i % 97; at < content.size(); at += 4099) content[at] ^= 0x5a;
    content += upn::make_file("", 1000, count + i).content;
  }

  upn::network_t both;
  both.products.push_back({k_product, {a, b}});
  const upn::served_network_t served(both);
  // The same network before B, signed with the same key.
  kst_testing::temp_dir_t before_root("kst-bench-before");
  upn::network_t only_a;
  only_a.products.push_back({k_product, {a}});
  upn::write(before_root.path(), only_a, served.key());
  const kst_testing::nginx_t before({.root = before_root.path()});

  outcome_t by_patches{1e9, 0};
  outcome_t in_full{1e9, 0};
  for (int round = 0; round < 3; ++round) {
    site_t patched(served, scratch / "patched");
    patched.update(before.address(), false);
    const outcome_t diff = patched.update(served.server(), true);
    if (diff.seconds < by_patches.seconds) by_patches = diff;
    site_t fresh(served, scratch / "fresh");
    const outcome_t full = fresh.update(served.server(), false);
    if (full.seconds < in_full.seconds) in_full = full;
  }
  report("A to B by patches", changed, by_patches);
  report("B downloaded in full", count, in_full);
  std::printf("%-24s %.2f %% of the bytes, %.2f %% of the time\n", "patches / full",
              100.0 * double(by_patches.bytes) / double(in_full.bytes), 100.0 * by_patches.seconds / in_full.seconds);
  return 0;
}
