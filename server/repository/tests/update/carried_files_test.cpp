// Files an update carries over from the older revision into the new one: the new revision is
// committed only when every such file holds what the new state listing says, by its bytes;
// a listing, a time stamp or a digest taken of other bytes never vouches for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/file_damage.h"
#include "update/update_site.h"

namespace server::repository {
namespace {

using testing::damage_keeping_time;
using testing::R1;
using testing::R2;
using testing::update_site_t;
namespace upn = kst_testing::upn;

const std::string k_bases = "10-kstbases";

// av-2.dat is the same in both revisions; b.dat changes.
upn::revision_t revision_a() {
  return {R1, {upn::make_file("bases/av-2.dat", 9000, 1), upn::make_file("bases/b.dat", 7000, 2)}, {"bases"}};
}
upn::revision_t revision_b() {
  upn::revision_t b = revision_a();
  b.number = R2;
  b.files[1].content.replace(100, 50, std::string(50, 'x'));
  return b;
}

// `diffs`: B comes by patches, else by the full update.
upn::network_t network_of(std::vector<upn::revision_t> revisions, bool diffs) {
  upn::network_t network;
  network.products.push_back({k_bases, std::move(revisions)});
  network.products[0].diffs = diffs;
  return network;
}

// B's signed listing gives the unchanged av-2.dat another digest, and the differential listing
// leaves it alone: the file must be fetched, and the server's copy does not match either.
TEST(CarriedFiles, AListingThatRefusesAKeptFileFailsTheUpdate) {
  for (const bool diffs : {true, false}) {
    SCOPED_TRACE(diffs ? "by patches" : "by the full update");
    update_site_t site(network_of({revision_a()}, diffs));
    ASSERT_EQ(site.update(*site.load(k_bases)), 2);
    upn::network_t next = network_of({revision_a(), revision_b()}, diffs);
    next.products[0].fault = upn::fault_t::wrong_md5;
    site.publish(next);

    update_req_t seen(k_bases, site.host(), nullptr);
    EXPECT_EQ(site.update(*site.load(k_bases), nullptr, nullptr, &seen), 103);
    EXPECT_NE(seen.message.find("downloaded file"), std::string::npos) << seen.message;
    EXPECT_NE(seen.message.find("bases/av-2.dat\" has incorrect hash"), std::string::npos) << seen.message;
    EXPECT_EQ(site.served_revision(k_bases), R1);
    EXPECT_FALSE(runtime::file::exists((site.product_dir(k_bases) + "/" + R2).c_str()));
    EXPECT_EQ(site.leftovers(k_bases), 0u);
  }
}

// A kept file damaged in place with its time kept, before the update's start or during the
// run: the new revision holds the listed content all the same, by every road.
TEST(CarriedFiles, AKeptFileDamagedInPlaceIsNeverCarriedOver) {
  for (const bool diffs : {true, false}) {
    for (const bool next_start : {true, false}) {
      SCOPED_TRACE(std::string(diffs ? "by patches" : "by the full update") +
                   (next_start ? ", damaged before the start" : ", damaged in the run"));
      update_site_t site(network_of({revision_a()}, diffs));
      ASSERT_EQ(site.update(*site.load(k_bases)), 2);
      site.publish(network_of({revision_a(), revision_b()}, diffs));
      const std::string kept = site.product_dir(k_bases) + "/" + R1 + "/bases/av-2.dat";

      sh_product_t product;
      if (next_start) {
        damage_keeping_time(kept);
        product = site.load(k_bases);
      } else {
        product = site.load(k_bases);
        damage_keeping_time(kept);
      }
      EXPECT_EQ(site.update(*product), 2);
      EXPECT_EQ(site.served_revision(k_bases), R2);
      EXPECT_EQ(site.leftovers(k_bases), 0u);
    }
  }
}

}  // namespace
}  // namespace server::repository
