// The update of one product against the test update network: the first download, a run with
// nothing changed, a new revision, every broken variant of the network, and the finalisation's
// cases (a rebuilt revision, a frozen one, a refused start).
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "log_lines.h"
#include "nginx.h"
#include "scripted_http_server.h"
#include "product/product_impl.h"
#include "state/packed_note.h"
#include "server/repository/product/product.h"
#include "server/repository/update/downloader.h"
#include "server/repository/update/remote_layout.h"
#include "update/update_site.h"

namespace server::repository {
namespace {

using kst_testing::scripted_answer_t;
using kst_testing::scripted_http_server_t;
using testing::inode;
using testing::update_site_t;
namespace upn = kst_testing::upn;

using testing::R1;
using testing::R2;
const std::string k_bases = "10-kstbases";

// Two revisions of the bases product: every kind of file, one unchanged, one changed, one gone,
// one new.
upn::revision_t revision1() {
  return {R1,
          {upn::make_file("bases/a.vdb", 30000, 1), upn::make_file("bases/b.vdb", 20000, 2, true),
           upn::make_file("bases/c.vdb.lzma", 15000, 3), upn::make_file("gone.txt", 100, 4)},
          {"bases"}};
}
upn::revision_t revision2() {
  return {R2,
          {upn::make_file("bases/a.vdb", 30000, 1), upn::make_file("bases/b.vdb", 21000, 5, true),
           upn::make_file("bases/c.vdb.lzma", 15000, 3), upn::make_file("new/d.txt", 500, 6, true)},
          {"bases", "new"}};
}

// Without differential listings: every new revision comes by the full update.
upn::network_t network_of(std::vector<upn::revision_t> revisions) {
  upn::network_t network;
  network.products.push_back({k_bases, std::move(revisions)});
  network.products[0].diffs = false;
  return network;
}

// The sum of the listed sizes of a revision's files.
std::string listed_size(const upn::revision_t& revision) {
  std::uint64_t total = 0;
  for (const upn::file_t& file : revision.files) total += upn::publish(file).size;
  return std::to_string(total);
}

TEST(ProductUpdate, FirstDownloadNothingChangedThenANewRevision) {
  update_site_t site(network_of({revision1()}));
  const auto cb = std::make_shared<testing::update_recorder_t>();
  EXPECT_EQ(site.update(*site.load(k_bases), cb), 2);
  EXPECT_EQ(site.served_revision(k_bases), R1);
  EXPECT_EQ(site.leftovers(k_bases), 0u);
  EXPECT_TRUE(runtime::file::exists((site.product_dir(k_bases) + "/" + R1 + "/.state-http").c_str()));
  EXPECT_EQ(cb->lines, (std::vector<std::string>{"full", "size " + k_bases + " " + listed_size(revision1()), "added bases",
                                                 "added bases/a.vdb", "added bases/b.vdb", "added bases/c.vdb.lzma",
                                                 "added gone.txt", "reload", "revisions " + R1 + " " + R1}));

  // Nothing changed: the listing is read, no file is fetched, nothing is written.
  cb->transfers.clear();
  EXPECT_EQ(site.update(*site.load(k_bases), cb), 1);
  EXPECT_EQ(cb->transfers.size(), 2u);  // "current" and the state listing

  // A new revision: the unchanged files are the old revision's, linked; only the changed and
  // new files are fetched.
  site.publish(network_of({revision1(), revision2()}));
  cb->lines.clear();
  cb->transfers.clear();
  EXPECT_EQ(site.update(*site.load(k_bases), cb), 2);
  EXPECT_EQ(site.served_revision(k_bases), R2);
  // The listings (the differential one is not there), the changed file and the new one.
  EXPECT_EQ(cb->transfers.size(), 5u);
  const std::string dir = site.product_dir(k_bases);
  EXPECT_EQ(inode(dir + "/" + R1 + "/bases/a.vdb"), inode(dir + "/" + R2 + "/bases/a.vdb"));
  EXPECT_NE(inode(dir + "/" + R1 + "/bases/b.vdb"), inode(dir + "/" + R2 + "/bases/b.vdb"));
  EXPECT_EQ(update_site_t::files_in(dir + "/" + R1), update_site_t::kept(revision1()));
  const upn::revision_t changed{R2, {revision2().files[1], revision2().files[3]}, {}};
  // No differential listing: the full update follows.
  EXPECT_EQ(cb->lines, (std::vector<std::string>{"diff", "full", "size " + k_bases + " " + listed_size(changed),
                                                 "deleted gone.txt", "added new", "added new/d.txt",
                                                 "patched bases/b.vdb", "reload", "revisions " + R2 + " " + R2}));
}

TEST(ProductUpdate, BrokenNetworksChangeNothing) {
  const struct {
    upn::fault_t fault;
    upn::target_t target;
    int code;
  } rows[] = {
      {upn::fault_t::changed_byte, upn::target_t::current, 107},
      {upn::fault_t::no_trailer, upn::target_t::current, 107},
      {upn::fault_t::other_key, upn::target_t::current, 107},
      {upn::fault_t::changed_byte, upn::target_t::state, 107},
      {upn::fault_t::no_trailer, upn::target_t::state, 107},
      {upn::fault_t::other_key, upn::target_t::state, 107},
      {upn::fault_t::older_revision, upn::target_t::state, 107},
      {upn::fault_t::case_duplicate, upn::target_t::state, 107},
      {upn::fault_t::dotdot_name, upn::target_t::state, 107},
      {upn::fault_t::absolute_name, upn::target_t::state, 107},
      {upn::fault_t::wrong_size, upn::target_t::state, 103},
      {upn::fault_t::wrong_md5, upn::target_t::state, 103},
      {upn::fault_t::truncated_z0, upn::target_t::state, 103},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.fault));
    // A site of its own: the file cache of another row may hold what this one breaks.
    update_site_t site(network_of({revision1()}));
    ASSERT_EQ(site.update(*site.load(k_bases)), 2);
    upn::network_t broken = network_of({revision1(), revision2()});
    broken.products[0].fault = row.fault;
    broken.products[0].fault_target = row.target;
    site.publish(broken);
    update_req_t seen("", site.host(), nullptr);
    EXPECT_EQ(site.update(*site.load(k_bases), nullptr, nullptr, &seen), row.code) << seen.message;
    EXPECT_NE(seen.message.find("Unable to update product \"" + k_bases + "\" from \"" + site.served().server() +
                                "\" because of "),
              std::string::npos)
        << seen.message;
    EXPECT_EQ(site.served_revision(k_bases), R1);
    EXPECT_EQ(site.leftovers(k_bases), 0u);
    EXPECT_FALSE(runtime::file::exists((site.product_dir(k_bases) + "/" + R2).c_str()));
  }
}

// A signed text far larger than any real one is refused as soon as it passes the bound, as
// served or as unpacked, and the product keeps its revision: a huge state listing, an endless
// one, one that unpacks beyond the bound, and an endless "current".
TEST(ProductUpdate, SignedTextsBeyondTheBoundAreRefused) {
  update_site_t site(network_of({revision1()}));
  ASSERT_EQ(site.update(*site.load(k_bases)), 2);
  site.publish(network_of({revision1(), revision2()}));
  const std::string state = site.served().base_dir() + "/" + upn::remote_dir(k_bases) + "/" + R2 + "/state.z0";
  const std::string listing = kst_testing::read_file(state);
  const std::string too_long = "is longer than " + std::to_string(utils::k_max_listing_size) + " bytes";
  const struct {
    const char* what;
    std::function<void()> serving;  // what the server holds in place of the listing
    const char* endless;             // the paths that get an endless body
    std::string reason;
  } rows[] = {
      {"a huge state listing", [&] { ASSERT_EQ(::truncate(state.c_str(), utils::k_max_listing_size + 1), 0); },
       "/none$", too_long},
      {"an endless state listing", [] {}, "/state\\.z0$", too_long},
      {"a state listing that unpacks beyond the bound",
       [&] { kst_testing::write_file(state, upn::lzma_bomb(utils::k_max_listing_size + 1)); }, "/none$",
       "(decompressed data exceeds " + std::to_string(utils::k_max_listing_size) + " bytes)"},
      {"an endless current", [] {}, "/current$", too_long},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kst_testing::write_file(state, listing);
    row.serving();
    const upn::endless_front_t front(site.served(), row.endless);
    update_req_t seen("", site.host(), nullptr);
    EXPECT_EQ(site.update(*site.load(k_bases), nullptr, nullptr, &seen, front.address()), 107) << seen.message;
    EXPECT_NE(seen.message.find(row.reason), std::string::npos) << seen.message;
    EXPECT_EQ(site.served_revision(k_bases), R1);
    EXPECT_FALSE(runtime::file::exists((site.product_dir(k_bases) + "/" + R2).c_str()));
  }
}

TEST(ProductUpdate, AnOlderRevisionOnTheServerIsNoUpdate) {
  update_site_t site(network_of({revision1(), revision2()}));
  ASSERT_EQ(site.update(*site.load(k_bases)), 2);
  site.publish(network_of({revision1()}));
  testing::log_lines_t log;
  const auto cb = std::make_shared<testing::update_recorder_t>();
  EXPECT_EQ(site.update(*site.load(k_bases), cb), 1);
  EXPECT_TRUE(log.has("UPN server \"" + site.served().server() + "\" contains earlier revision " + R1 +
                      " of product \"" + k_bases + "\", there is \"" + R2 + "\""));
  EXPECT_EQ(cb->transfers.size(), 1u);  // "current" alone
  EXPECT_EQ(site.served_revision(k_bases), R2);
}

// The served revision rebuilt under its own number: the new directory takes the old one's name
// in one step, and the old one goes.
TEST(ProductUpdate, ARevisionRebuiltUnderItsOwnNumber) {
  upn::revision_t old = revision1();
  old.files.pop_back();
  update_site_t site(network_of({old}));
  ASSERT_EQ(site.update(*site.load(k_bases)), 2);
  const std::string dir = site.product_dir(k_bases) + "/" + R1;
  const ino_t before = inode(dir);
  site.publish(network_of({revision1()}));
  const sh_product_t product = site.load(k_bases);
  EXPECT_EQ(site.update(*product), 2);
  EXPECT_EQ(site.served_revision(k_bases), R1);
  EXPECT_EQ(update_site_t::files_in(dir), update_site_t::kept(revision1()));
  EXPECT_NE(inode(dir), before);
  EXPECT_EQ(product->current_revision(), product->actual_revision());
  EXPECT_EQ(product->actual_revision()->location(), dir);
  EXPECT_EQ(site.leftovers(k_bases), 0u);
}

// The listing that the loaded revision was checked against, byte for byte, says nothing new:
// the update ends up-to-date without reading it again (the request lists no entries), nor
// unpacking the body it came in when that is the one noted. A revision that was not checked
// against a listing has the served one read and compared.
TEST(ProductUpdate, TheListingTheRevisionWasCheckedAgainstIsNotReadAgain) {
  update_site_t site(network_of({revision1()}));
  ASSERT_EQ(site.update(*site.load(k_bases)), 2);
  const auto update = [&](product_t& product, update_req_t& request) {
    request.connopts.proto = network::net_proto::http;
    utils::downloader_t downloader(request, {site.served().server(), site.served().base_path(), {}}, nullptr,
                                   nullptr);
    return product.update(nullptr, downloader);
  };
  update_req_t checked(k_bases, site.host(), nullptr);
  EXPECT_EQ(update(*site.load(k_bases), checked), 1);
  EXPECT_TRUE(checked.remote_entries.empty());
  // The update that made the revision noted the body the listing came in: the same body is
  // not even unpacked.
  EXPECT_TRUE(checked.state_listing.empty());
  EXPECT_EQ(checked.state_packed.size(), 64u);

  // Without the note the body is unpacked, and the listing is still the one checked.
  ASSERT_EQ(::unlink((site.product_dir(k_bases) + "/" + R1 + "/" + utils::k_packed_note_file).c_str()), 0);
  update_req_t unnoted(k_bases, site.host(), nullptr);
  EXPECT_EQ(update(*site.load(k_bases), unnoted), 1);
  EXPECT_FALSE(unnoted.state_listing.empty());
  EXPECT_TRUE(unnoted.remote_entries.empty());
  EXPECT_EQ(unnoted.state_packed, checked.state_packed);

  ASSERT_EQ(::unlink((site.product_dir(k_bases) + "/" + R1 + "/.state-http").c_str()), 0);
  update_req_t unchecked(k_bases, site.host(), nullptr);
  EXPECT_EQ(update(*site.load(k_bases), unchecked), 1);
  EXPECT_FALSE(unchecked.remote_entries.empty());
}

TEST(ProductUpdate, DelayedRevisionsAreFrozen) {
  update_site_t site(network_of({revision1()}));
  ASSERT_EQ(site.update(*site.load(k_bases)), 2);
  site.publish(network_of({revision1(), revision2()}));
  kst_testing::write_file(site.product_dir(k_bases) + "/.delay-config", "delay 24");
  const sh_product_t product = site.load(k_bases);
  update_req_t seen("", site.host(), nullptr);
  const runtime::timestamp_t before = runtime::timestamp_t::now();
  EXPECT_EQ(site.update(*product, nullptr, nullptr, &seen), 2);
  EXPECT_TRUE(runtime::file::exists((site.product_dir(k_bases) + "/" + R2 + "/.frozen").c_str()));
  EXPECT_EQ(product->actual_revision()->revnum().as_string(revnum_t::fmt_full), R2);
  EXPECT_EQ(product->current_revision()->revnum().as_string(revnum_t::fmt_full), R1);
  EXPECT_EQ(product->impl().pre_frozen, R1);
  EXPECT_GE(seen.record.time.ticks(), (before + runtime::timegap_t(24, 2)).ticks());
  // Until approved the product stays where it was.
  EXPECT_EQ(site.update(*site.load(k_bases)), 102);
  EXPECT_EQ(site.served_revision(k_bases), R1);
}

TEST(ProductUpdate, ARefusedStartAndDisabledProducts) {
  update_site_t site(network_of({revision1()}));
  EXPECT_EQ(site.update(*site.load(k_bases), nullptr, [] { return false; }), 108);
  EXPECT_EQ(site.served_revision(k_bases), "-");
  EXPECT_EQ(site.leftovers(k_bases), 0u);

  kst_testing::write_file(site.product_dir(k_bases) + "/.sync-off", "");
  update_req_t seen("", site.host(), nullptr);
  EXPECT_EQ(site.update(*site.load(k_bases), nullptr, nullptr, &seen), 4);
  EXPECT_NE(seen.message.find("Update is disabled for '" + k_bases + "' product"), std::string::npos);

  // A product the server does not have.
  const sh_product_t absent = site.load("10-kstabsent");
  EXPECT_EQ(site.update(*absent), 106);
}

// What an update that was killed left in the product directory goes with the product's next
// update, also when there is nothing new to fetch.
TEST(ProductUpdate, UpdateDirectoriesLeftBehindGoWithTheNextUpdate) {
  update_site_t site(network_of({revision1()}));
  ASSERT_EQ(site.update(*site.load(k_bases)), 2);
  const std::string dir = site.product_dir(k_bases);
  for (const std::string& name : {".update-" + R2, ".update-" + R2 + ".0", ".Update-" + R1}) {
    ASSERT_EQ(runtime::file::create_path(dir + "/" + name + "/" + R2 + "/bases", 0755), 0);
    kst_testing::write_file(dir + "/" + name + "/" + R2 + "/bases/a.vdb", "part");
  }
  kst_testing::write_file(dir + "/.notes", "kept");
  EXPECT_EQ(site.update(*site.load(k_bases)), 1);
  EXPECT_EQ(site.served_revision(k_bases), R1);
  std::vector<std::string> names;
  for (const runtime::file_t* item : runtime::directory_t(runtime::lstr_t(dir)).files)
    names.push_back(item->get_name());
  EXPECT_EQ(names, (std::vector<std::string>{".notes", R1}));
}

// Files whose bodies never end, or stall: nginx serves the listings and hands the files to a
// scripted server. The file is cut off, the attempt fails, and nothing changes.
TEST(ProductUpdate, EndlessAndStallingBodiesAreCutOff) {
  update_site_t site(network_of({revision1()}));
  ASSERT_EQ(site.update(*site.load(k_bases)), 2);
  site.publish(network_of({revision1(), revision2()}));
  scripted_answer_t endless;
  endless.body = "e";
  endless.endless = true;
  scripted_answer_t stalling;
  stalling.body = std::string(50000, 's');
  stalling.stall_after = 100;
  stalling.stall_seconds = 60;
  for (const scripted_answer_t& answer : {endless, stalling}) {
    scripted_http_server_t files({{"*", {answer}}});
    const kst_testing::nginx_t front({.root = site.served().root(),
                                      .server_directives = "location ~ \\.vdb(\\.z0)?$ { proxy_pass http://" +
                                                           files.address() + "; proxy_buffering off; }\n"});
    if (answer.endless) {
      update_req_t seen("", site.host(), nullptr);
      EXPECT_EQ(site.update(*site.load(k_bases), nullptr, nullptr, &seen, front.address()), 103) << seen.message;
      EXPECT_NE(seen.message.find("has incorrect size"), std::string::npos) << seen.message;
    } else {
      // The low-speed limit is read when the program starts: the update runs in a process of
      // its own with a limit of one second.
      const std::string key = site.product_dir(k_bases) + "/../key.upub";
      site.served().key().save_public(key);
      kst_testing::child_process_t::options_t options;
      options.environment = {"KSTCSD_HTTP_TIMEOUT=1"};
      kst_testing::child_process_t probe({KST_REPOSITORY_UPDATE_PROBE, site.repository() + "/../work", key,
                                          site.repository(), k_bases, front.address(), site.served().base_path(),
                                          "none", "1"},
                                         options);
      EXPECT_EQ(probe.wait(), 105);
    }
    EXPECT_EQ(site.served_revision(k_bases), R1);
    EXPECT_EQ(site.leftovers(k_bases), 0u);
  }
}

}  // namespace
}  // namespace server::repository
