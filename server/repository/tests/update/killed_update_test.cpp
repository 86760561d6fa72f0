// An update killed (SIGKILL) at any moment leaves the product serving its old revision or the
// new one, complete: at the points the update passes (through its notifications) and at random
// moments of a slowed-down download.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "nginx.h"
#include "update/update_site.h"

namespace server::repository {
namespace {

using testing::update_site_t;
namespace upn = kst_testing::upn;
using clock_type = std::chrono::steady_clock;

using testing::R1;
using testing::R2;
const std::string k_product = "20-kstagent";

upn::revision_t revision(const std::string& number, std::uint64_t seed, int files) {
  upn::revision_t out{number, {}, {"bin"}};
  for (int i = 0; i < files; ++i) {
    // Every third file stays the same from one revision to the next.
    const std::uint64_t own = i % 3 == 0 ? 1000 + i : seed * 1000 + i;
    out.files.push_back(upn::make_file("bin/f" + std::to_string(i), 20000 + 1000 * i, own, i % 2 == 0));
  }
  return out;
}

upn::network_t network_of(std::vector<upn::revision_t> revisions) {
  upn::network_t network;
  network.products.push_back({k_product, std::move(revisions)});
  return network;
}

class KilledUpdate : public ::testing::Test {
 protected:
  // The update in a process of its own, from a server that sends each file slowly; killed at
  // the point, or after `after` when that is not negative. Its exit status (-1: killed).
  int run(update_site_t& site, const kst_testing::nginx_t& server, const std::string& point,
          std::chrono::milliseconds after = std::chrono::milliseconds(-1)) {
    const std::string key = dir_ / "update.upub";
    if (!runtime::file::exists(key.c_str())) site.served().key().save_public(key);
    const std::string work = dir_ / ("work" + std::to_string(++runs_));
    kst_testing::child_process_t probe({KST_REPOSITORY_UPDATE_PROBE, work, key, site.repository(), k_product,
                                        server.address(), site.served().base_path(), point});
    if (after.count() >= 0) {
      std::this_thread::sleep_for(after);
      probe.signal(SIGKILL);
    }
    return probe.wait();
  }
  // The files the product serves now, by the number of its current revision.
  static std::pair<std::string, std::map<std::string, std::string>> served(const update_site_t& site) {
    const sh_product_t product = site.load(k_product);
    const sh_revision_t current = product->current_revision();
    if (!current) return {"-", {}};
    return {current->revnum().as_string(revnum_t::fmt_full), update_site_t::files_in(current->location())};
  }

  kst_testing::temp_dir_t dir_{"kst-killed"};
  int runs_ = 0;
};

TEST_F(KilledUpdate, LeavesTheOldRevisionOrTheNewOneComplete) {
  const upn::revision_t old = revision(R1, 1, 12);
  const upn::revision_t next = revision(R2, 2, 12);
  update_site_t site(network_of({old}));
  ASSERT_EQ(site.update(*site.load(k_product)), 2);
  const kst_testing::nginx_t slow({.root = site.served().root(), .server_directives = "sendfile_max_chunk 4k; limit_rate 400k;"});

  std::size_t taken = 0;
  const auto check = [&](const std::string& how) {
    const auto [number, files] = served(site);
    if (number == R2) {
      EXPECT_EQ(files, update_site_t::kept(next)) << how;
      ++taken;
      // Back to the old revision for the next run.
      runtime::file::remove(site.product_dir(k_product) + "/" + R2, false);
    } else {
      EXPECT_EQ(number, R1) << how;
      EXPECT_EQ(files, update_site_t::kept(old)) << how;
    }
  };

  // The full update first: the differential listings, once written, stay on the server.
  for (const bool diffs : {false, true}) {
    const std::string how = diffs ? "differential update" : "full update";
    upn::network_t network = network_of({old, next});
    network.products[0].diffs = diffs;
    site.publish(network);
    taken = 0;
    for (const char* point : {"size", "stop:1", "stop:6", "changes", "reload", "revisions"}) {
      EXPECT_EQ(run(site, slow, point), -1) << how << ", " << point;
      check(how + ", " + point);
    }
    EXPECT_EQ(taken, 1u) << how;  // killed once the new revision was in place

    const auto start = clock_type::now();
    ASSERT_EQ(run(site, slow, "none"), 2) << how;
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    check(how + ", complete run");
    const unsigned seed = static_cast<unsigned>(clock_type::now().time_since_epoch().count());
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(0, whole.count());
    for (int i = 0; i < 4; ++i) {
      const std::chrono::milliseconds after(moment(random));
      run(site, slow, "none", after);
      check(how + ", killed after " + std::to_string(after.count()) + " ms of " + std::to_string(whole.count()) +
            " (seed " + std::to_string(seed) + ")");
    }
  }
}

// The revision served rebuilt under its own number: killed before or after the new directory
// took the name, the product serves one of the two, complete.
TEST_F(KilledUpdate, ARebuiltRevisionIsOneOrTheOther) {
  upn::revision_t before = revision(R1, 1, 6);
  before.files.pop_back();
  const upn::revision_t after = revision(R1, 1, 6);
  update_site_t site(network_of({before}));
  ASSERT_EQ(site.update(*site.load(k_product)), 2);
  site.publish(network_of({after}));

  EXPECT_EQ(run(site, site.served().nginx(), "reload"), -1);
  EXPECT_EQ(served(site).second, update_site_t::kept(before));
  EXPECT_EQ(run(site, site.served().nginx(), "revisions"), -1);
  EXPECT_EQ(served(site).second, update_site_t::kept(after));
  EXPECT_EQ(served(site).first, R1);
}

}  // namespace
}  // namespace server::repository
