// The differential update against the test update network: a revision reached by patches ends
// exactly as a full download would leave it, and every way the patches can fail goes on with
// the full update and still ends with the right revision.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_lines.h"
#include "runtime/codecs/bsdiff.h"
#include "server/repository/update/remote_layout.h"
#include "update/update_site.h"

namespace server::repository {
namespace {

using testing::inode;
using testing::update_site_t;
namespace upn = kst_testing::upn;

using testing::R1;
using testing::R2;
const std::string k_bases = "10-kstbases";

// The file with a few bytes changed and some appended: what a new revision of a base looks
// like.
upn::file_t edited(upn::file_t file, std::uint64_t seed) {
  for (std::size_t i = seed % 97; i < file.content.size(); i += 1009) file.content[i] ^= 0x5a;
  file.content += upn::make_file("", 700, seed).content;
  return file;
}

// Every kind of change: unchanged, patched (plain, packed, an LZMA twin), deleted, added.
upn::revision_t revision_a() {
  return {R1,
          {upn::make_file("bases/a.vdb", 30000, 1), upn::make_file("bases/b.vdb", 20000, 2, true),
           upn::make_file("bases/c.vdb.lzma", 15000, 3), upn::make_file("bases/e.vdb", 8000, 4),
           upn::make_file("gone.txt", 100, 5)},
          {"bases"}};
}
upn::revision_t revision_b() {
  const upn::revision_t a = revision_a();
  return {R2,
          {a.files[0], edited(a.files[1], 11), edited(a.files[2], 12), edited(a.files[3], 13),
           upn::make_file("new/d.txt", 500, 6, true), upn::make_file("new/f.bin", 300, 7)},
          {"bases", "new"}};
}

upn::network_t network_of(std::vector<upn::revision_t> revisions) {
  upn::network_t network;
  network.products.push_back({k_bases, std::move(revisions)});
  return network;
}

std::string diff_dir(update_site_t& site) {
  return site.served().base_dir() + "/" + upn::remote_dir(k_bases) + "/diffs/" + R1 + "-" + R2;
}

TEST(DiffUpdate, PatchesEndAsAFullDownload) {
  update_site_t site(network_of({revision_a()}));
  ASSERT_EQ(site.update(*site.load(k_bases)), 2);
  const upn::revision_t b = revision_b();
  site.publish(network_of({revision_a(), b}));

  const auto cb = std::make_shared<testing::update_recorder_t>();
  EXPECT_EQ(site.update(*site.load(k_bases), cb), 2);
  EXPECT_EQ(site.served_revision(k_bases), R2);
  std::uint64_t fetched = 0;
  for (std::size_t i = 1; i < b.files.size(); ++i) fetched += upn::publish(b.files[i]).size;
  EXPECT_EQ(cb->lines, (std::vector<std::string>{"diff", "size " + k_bases + " " + std::to_string(fetched),
                                                 "deleted gone.txt", "added new/d.txt", "added new/f.bin",
                                                 "patched bases/b.vdb", "patched bases/c.vdb.lzma",
                                                 "patched bases/e.vdb", "reload", "revisions " + R2 + " " + R2}));

  // The listings, a patch per changed file and the added files; nothing of the changed files
  // whole.
  const std::string product = "/" + upn::remote_dir(k_bases) + "/";
  const std::string diffs = product + "diffs/" + R1 + "-" + R2 + "/";
  std::vector<std::string> paths;
  for (const std::string& url : cb->transfers) paths.push_back(url.substr(url.find(product) + product.size() - 1));
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                "/current", "/" + R2 + "/state.z0", "/diffs/" + R1 + "-" + R2 + "/diff-state.z0",
                "/diffs/" + R1 + "-" + R2 + "/bases/b.vdb.z0", "/diffs/" + R1 + "-" + R2 + "/bases/c.vdb.lzma",
                "/diffs/" + R1 + "-" + R2 + "/bases/e.vdb", "/" + R2 + "/new/d.txt.z0", "/" + R2 + "/new/f.bin"}));

  // The old revision is untouched, its unchanged files shared; the listing is kept as it came.
  const std::string dir = site.product_dir(k_bases);
  EXPECT_EQ(update_site_t::files_in(dir + "/" + R1), update_site_t::kept(revision_a()));
  EXPECT_EQ(inode(dir + "/" + R1 + "/bases/a.vdb"), inode(dir + "/" + R2 + "/bases/a.vdb"));
  const std::string listing = upn::diff_listing(revision_a(), b);
  const std::string kept = kst_testing::read_file(dir + "/" + R2 + "/.state-diff");
  EXPECT_EQ(kept.substr(0, listing.size()), listing);
  EXPECT_EQ(kept.size(), listing.size() + 192);
  EXPECT_EQ(site.leftovers(k_bases), 0u);
  // The body of the full listing is noted as well: the next run served it does not unpack it.
  EXPECT_EQ(site.load(k_bases)->actual_revision()->packed_listing().size(), 64u);
}

TEST(DiffUpdate, EveryFailureGoesOnWithTheFullUpdate) {
  upn::revision_t foreign = revision_b();
  foreign.files[2].foreign_packing = true;
  const upn::revision_t a = revision_a();
  const upn::file_t& plain_old = a.files[3];
  std::string other_content;
  runtime::bsdiff::make_patch(runtime::lstr_t(plain_old.content), runtime::lstr_t(std::string(9000, 'x')),
                              other_content);
  const struct {
    const char* what;
    upn::revision_t b;
    upn::fault_t fault;
    std::string patch;  // the plain file's patch replaced by this; "-": removed
    std::string reason;
    std::string listing = {};  // the differential listing replaced by this
    std::string patched = "bases/e.vdb";  // the patch replaced: of this file
  } rows[] = {
      {"a missing patch", revision_b(), upn::fault_t::none, "-", "http status for file"},
      {"a corrupt patch", revision_b(), upn::fault_t::none, "BSDIFF40 and then nothing", "corrupt patch"},
      {"a patch that makes other content", revision_b(), upn::fault_t::none, other_content,
       "patched file \"bases/e.vdb\" does not match the state file"},
      {"a twin encoded otherwise", foreign, upn::fault_t::none, "",
       "patched file \"bases/c.vdb.lzma\" does not match the state file"},
      {"a listing of another target", revision_b(), upn::fault_t::older_revision, "", "in diff-file does not match"},
      {"a tampered listing", revision_b(), upn::fault_t::changed_byte, "", "incorrect signature"},
      {"a listing that unpacks beyond the bound of signed texts", revision_b(), upn::fault_t::none, "",
       "(decompressed data exceeds " + std::to_string(utils::k_max_listing_size) + " bytes)",
       upn::lzma_bomb(utils::k_max_listing_size + 1)},
      // A patch holds at most a control triple and a byte for each byte it makes.
      {"a patch longer than any that makes its file", revision_b(), upn::fault_t::none, std::string(300000, 'x'),
       "bytes expected"},
      {"a packed patch that unpacks beyond that", revision_b(), upn::fault_t::none, upn::lzma_bomb(1 << 20),
       "decompressed data exceeds", "", "bases/b.vdb.z0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    update_site_t site(network_of({revision_a()}));
    ASSERT_EQ(site.update(*site.load(k_bases)), 2);
    upn::network_t next = network_of({revision_a(), row.b});
    next.products[0].fault = row.fault;
    next.products[0].fault_target = upn::target_t::diff_state;
    site.publish(next);
    const std::string patch = diff_dir(site) + "/" + row.patched;
    if (row.patch == "-") {
      ASSERT_EQ(::unlink(patch.c_str()), 0);
    } else if (!row.patch.empty()) {
      kst_testing::write_file(patch, row.patch);
    }
    if (!row.listing.empty()) kst_testing::write_file(diff_dir(site) + "/diff-state.z0", row.listing);

    testing::log_lines_t log("CRIT,Repo/Update:TRACE");
    const auto cb = std::make_shared<testing::update_recorder_t>();
    EXPECT_EQ(site.update(*site.load(k_bases), cb), 2);
    EXPECT_TRUE(log.has("Unable to complete differential update product \"" + k_bases + "\""));
    EXPECT_TRUE(log.has(row.reason)) << row.reason;
    ASSERT_FALSE(cb->lines.empty());
    EXPECT_EQ(cb->lines.front(), "diff");
    EXPECT_NE(std::find(cb->lines.begin(), cb->lines.end(), "full"), cb->lines.end());
    EXPECT_EQ(site.served_revision(k_bases), R2);
    EXPECT_EQ(update_site_t::files_in(site.product_dir(k_bases) + "/" + R2), update_site_t::kept(row.b));
    EXPECT_FALSE(runtime::file::exists((site.product_dir(k_bases) + "/" + R2 + "/.state-diff").c_str()));
    EXPECT_EQ(site.leftovers(k_bases), 0u);
  }
}

}  // namespace
}  // namespace server::repository
