/*
 * Checks how revision_t loads a revision directory into an ordered set of entries, which includes
 * directories. It also checks the flags read from dot-marker files, the reuse of entries from a
 * signed state listing, cloning by hard links, moving, deletion when the last copy is dropped, and
 * the report and cache figures. The Revision fixture makes a temporary product directory and an
 * etc directory, saves key_'s public half there, and collects log lines. Each test must write the
 * revision directory before calling open(), because the scan and the check against ".state-http"
 * both run in the revision_t constructor.
 */
#include "server/repository/revision/revision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "log_lines.h"
#include "revision_dir.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "cache/file_digests.h"
#include "runtime/logging/log.h"
#include "server/repository/module/globals.h"
#include "server/repository/revision/entries_view.h"
#include "server/repository/sign/verify_sign.h"
#include "server/repository/state/state_listing.h"

namespace server::repository {
namespace {

namespace upn = kst_testing::upn;
using testing::write_revision;

// Seventeen digits: a version part of 120 followed by the number 20210401000000, as the revnum
// tests split it. Both fixtures and dir() default to this number.
const std::string k_rev = "12020210401000000";

// Returns 0 when stat fails, so two missing paths would compare equal; the hard-link check
// therefore only means something when both files exist.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// "name size md5" of each entry, in set order.
std::vector<std::string> listing_of(revision_t& revision) {
  std::vector<std::string> out;
  for (const sh_entry_t& e : revision.get_entries())
    out.push_back(e->name() + " " + std::to_string(e->size()) + " " + e->md5());
  return out;
}

// Members are built in their declared order, so etc_ exists before etc_dir_ copies its path and
// before the constructor body saves the key into it.
class Revision : public ::testing::Test {
 protected:
  // The public key has to sit in etc before any revision is opened, because the signed
  // ".state-http" that write_revision produces is checked against the keys found there.
  Revision() { key_.save_public(etc_ / "update.upub"); }

  // Three directories and three files of 100, 200 and 50 bytes. That gives 350 bytes in total and
  // 6 entries once the directories are counted.
  static upn::revision_t sample() {
    upn::revision_t r;
    r.number = k_rev;
    r.dirs = {"common", "win", "win/bin"};
    r.files = {upn::make_file("common/a.txt", 100, 1), upn::make_file("win/bin/b.dll", 200, 2),
               upn::make_file("win/c.vdb", 50, 3)};
    return r;
  }

  // The revision's directory is product_/number. Under the name "Bases" the log messages identify
  // the product.
  sh_revision_t open(const std::string& number = k_rev) {
    return std::make_shared<revision_t>(revnum_t(runtime::lstr_t(number), 0), product_.path(), "10-kstbases", "Bases",
                                        etc_dir_, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  std::string dir(const std::string& number = k_rev) const { return product_ / number; }

  kst_testing::temp_dir_t product_{"kst-product"};
  kst_testing::temp_dir_t etc_{"kst-etc"};
  upn::key_t key_;
  runtime::sh_string_t etc_dir_{etc_.path()};
  // has() searches every line logged since the fixture was built; take() returns the lines
  // gathered since the previous take.
  testing::log_lines_t log_;
};

TEST_F(Revision, LoadsEntriesFlagsAndCounters) {
  const upn::revision_t description = sample();
  write_revision(dir(), description, &key_);
  kst_testing::write_file(dir() + "/.frozen", "");
  // ".Stable" sets the stable flag despite its capital letter, so marker names match without
  // regard to case; ".notes" is not a marker and is only skipped.
  kst_testing::write_file(dir() + "/.Stable", "");
  kst_testing::write_file(dir() + "/.notes", "not a marker");

  const sh_revision_t revision = open();
  EXPECT_EQ(revision->location(), dir());
  EXPECT_EQ(revision->revnum(), revnum_t(runtime::lstr_t(k_rev), 0));
  EXPECT_EQ(revision->get_flags(), revision_t::frozen | revision_t::stable);
  EXPECT_TRUE(revision->is_frozen());
  const auto& f = description.files;
  // The set orders entries by name, so each directory comes straight before its contents: "common"
  // < "common/a.txt" < "win" < "win/bin".
  EXPECT_EQ(listing_of(*revision),
            (std::vector<std::string>{"common 0 0", "common/a.txt 100 " + upn::publish(f[0]).md5, "win 0 0",
                                      "win/bin 0 0", "win/bin/b.dll 200 " + upn::publish(f[1]).md5,
                                      "win/c.vdb 50 " + upn::publish(f[2]).md5}));
  // total_files counts directories too (3 + 3 = 6), while total_size adds only the file sizes: 100
  // + 200 + 50 = 350.
  EXPECT_EQ(revision->total_files(), 6u);
  EXPECT_EQ(revision->total_size(), 350u);
  // Every entry holds the same root string object, the revision's location, so comparing pointers
  // is enough here.
  for (const sh_entry_t& e : revision->get_entries())
    EXPECT_EQ(e->root().get(), revision->get_entries().begin()->get()->root().get());
  EXPECT_TRUE(log_.has("Object \".notes\" skipped because of name starts with dot"));
  EXPECT_TRUE(log_.has("Product \"Bases\" revision \"" + k_rev + "\", 350B in 3 files / 3 dirs,"));

  std::vector<std::string> viewed;
  // entries_view_t walks the same six entries in the same order as get_entries().
  for (const sh_entry_t& e : utils::entries_view_t(revision)) viewed.push_back(e->name());
  EXPECT_EQ(viewed.size(), 6u);
  EXPECT_EQ(viewed.back(), "win/c.vdb");

  ASSERT_NE(revision->get_entry("win/bin/b.dll"), nullptr);
  EXPECT_EQ(revision->get_entry("Win/bin/b.dll"), nullptr);  // names compare in lower case
}

// The entries of the listing a revision was made from hold its files when the files' own bytes
// say what they say; a file whose bytes differ gets its own entry, and the check finds it out.
TEST_F(Revision, FilesTakeTheEntriesTheyEqual) {
  const upn::revision_t description = sample();
  write_revision(dir(), description, &key_);
  revnum_t listed;
  entry_set_t known;
  // This parses the signed listing and checks it with the keys from etc, filling `listed` with its
  // number and `known` with one entry per listed name.
  utils::upn_state_2_entries(kst_testing::read_file(dir() + "/.state-http"), listed, known,
                             utils::load_gost_keys(etc_.path()), false);
  // Returns an empty pointer for a name that is not listed. The calls below dereference the
  // result, so every name they pass must be in the listing.
  const auto known_entry = [&](const std::string& name) {
    for (const sh_entry_t& e : known) {
      if (e->name() == name) return e;
    }
    return sh_entry_t();
  };
  // One entry belongs to a revision already: it stays there.
  known_entry("win/c.vdb")->set_root(runtime::sh_string_t(std::string("/elsewhere")));

  // With &known given, the scan adopts a known entry whose file matches it and sets that entry's
  // root to this revision's root, instead of making a new entry.
  sh_revision_t revision = std::make_shared<revision_t>(revnum_t(runtime::lstr_t(k_rev), 0), product_.path(),
                                                         "10-kstbases", "Bases", etc_dir_, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, &known);
  ASSERT_EQ(revision->total_files(), 6u);
  for (const char* name : {"common", "common/a.txt", "win/bin/b.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(revision->get_entry(name), known_entry(name));
    EXPECT_EQ(known_entry(name)->root().get(), revision->get_entry("win")->root().get());
  }
  // An entry that already has a root belongs to another revision, so the scan made its own entry
  // for "win/c.vdb" and left the known one untouched.
  EXPECT_NE(revision->get_entry("win/c.vdb"), known_entry("win/c.vdb"));
  EXPECT_EQ(*known_entry("win/c.vdb")->root(), "/elsewhere");

  // The root is cleared so that "common/a.txt" is free to be adopted again. Its file is then
  // altered by flipping the lowest bit of byte 7 out of 100, which no longer matches the listed
  // digest.
  known_entry("common/a.txt")->set_root(runtime::sh_string_t());
  std::string data = kst_testing::read_file(dir() + "/common/a.txt");
  data[7] ^= 1;
  kst_testing::write_file(dir() + "/common/a.txt", data);
  kst_testing::write_file(dir() + "/.stable", "");
  revision = std::make_shared<revision_t>(revnum_t(runtime::lstr_t(k_rev), 0), product_.path(), "10-kstbases",
                                          "Bases", etc_dir_, nullptr, nullptr, nullptr, nullptr, nullptr, &known);
  // A single file that does not match the signed listing leaves the whole revision empty. The
  // known entry it would have taken is not given a root.
  EXPECT_EQ(revision->total_files(), 0u);
  EXPECT_TRUE(log_.has("detected 1 corrupted file"));
  EXPECT_FALSE(known_entry("common/a.txt")->root());
}

TEST_F(Revision, AnUnreadableDirectoryGivesAnEmptyRevision) {
  // Nothing was written, so the directory read fails. The revision is then empty with no flags,
  // and its location falls back to the product path.
  const sh_revision_t revision = open();
  EXPECT_EQ(revision->total_files(), 0u);
  EXPECT_EQ(revision->get_flags(), 0);
  EXPECT_EQ(revision->location(), product_.path());
  EXPECT_TRUE(log_.has("ERR Unable to read product \"Bases\" revision \"" + k_rev + "\" because of"));

  // Built by value with only five arguments, this is logged as a fake revision. Its location is
  // still product/number, even though that directory does not exist.
  const revision_t fake(revnum_t(runtime::lstr_t("10020020501000000"), 0), product_.path(), "p", "P", etc_dir_);
  EXPECT_EQ(fake.location(), product_ / "10020020501000000");
  EXPECT_EQ(fake.total_files(), 0u);
  EXPECT_TRUE(log_.has("Loading product \"P\" fake revision \"10020020501000000\""));
}

TEST_F(Revision, FlagsAndMarkerFiles) {
  write_revision(dir(), sample(), nullptr);
  kst_testing::write_file(dir() + "/.frozen", "");
  // The timestamp content shows whether set_flag rewrites an existing marker.
  kst_testing::write_file(dir() + "/.delete-later", "20210401000000000");
  kst_testing::write_file(dir() + "/.current", "");
  const sh_revision_t revision = open();
  ASSERT_EQ(revision->get_flags(), revision_t::frozen | revision_t::delete_later | revision_t::current);

  try {
    // A value outside the known flags is refused with a BUG exception that names the value.
    revision->set_flag(3);
    FAIL() << "no exception";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unknown revision flag: 3");
  }
  revision->set_flag(revision_t::delete_later);  // the marker is not written again
  EXPECT_EQ(kst_testing::read_file(dir() + "/.delete-later"), "20210401000000000");
  // Setting a flag that is not yet set creates its marker file with empty content.
  revision->set_flag(revision_t::refused);
  EXPECT_EQ(kst_testing::read_file(dir() + "/.refused"), "");
  EXPECT_EQ(revision->get_flags(),
            revision_t::frozen | revision_t::delete_later | revision_t::current | revision_t::refused);

  // approved() deletes the ".frozen" marker but keeps the flag in memory. A second call finds no
  // marker and does not fail.
  revision->approved();
  EXPECT_FALSE(runtime::file::exists((dir() + "/.frozen").c_str()));
  EXPECT_TRUE(revision->is_frozen());  // as read at load
  revision->approved();                // nothing left to remove

  // A marker that cannot be made: the revision's "directory" lies below a plain file.
  kst_testing::write_file(product_ / "plain", "");
  // Its directory would be product/plain/100, and no marker can be created there because "plain"
  // is a file. The flag is recorded only after its marker is written, so the flags stay 0.
  revision_t lost(revnum_t(runtime::lstr_t("100"), 0), product_ / "plain", "p", "P", etc_dir_);
  EXPECT_THROW(lost.set_flag(revision_t::stable), exceptions_namespace::io_error_exception::shell);
  EXPECT_EQ(lost.get_flags(), 0);
}

TEST_F(Revision, LateDeletionSparesCurrentAndStableRevisions) {
  const struct {
    std::vector<std::string> markers;
    bool removed;
  } cases[] = {
      {{".delete-later"}, true},
      {{".delete-later", ".frozen"}, true},
      {{".delete-later", ".stable"}, false},
      {{".delete-later", ".current"}, false},
      {{".frozen"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markers.back());
    write_revision(dir(), sample(), nullptr);
    for (const std::string& marker : c.markers) kst_testing::write_file(dir() + "/" + marker, "");
    sh_revision_t revision = open();
    sh_revision_t copy = std::make_shared<revision_t>(*revision);  // shares the implementation
    // Dropping one of the two owners keeps the directory, because deletion waits until the last
    // owner of the shared implementation is gone.
    revision.reset();
    EXPECT_TRUE(runtime::file::exists(dir().c_str()));
    copy.reset();
    EXPECT_EQ(!runtime::file::exists(dir().c_str()), c.removed);
    // Deletion leaves no "<dir>.0" beside the product's revisions.
    EXPECT_FALSE(runtime::file::exists((dir() + ".0").c_str()));
    // Each case writes the same directory again, so any directory that was kept must be removed
    // first.
    runtime::file::remove(dir(), false);
  }
}

TEST_F(Revision, CloneLinksFilesAndLeavesMarkersBehind) {
  write_revision(dir(), sample(), &key_);
  kst_testing::write_file(dir() + "/.frozen", "");
  const sh_revision_t source = open();
  const revnum_t next(runtime::lstr_t("12020210402000000"), 0);

  const std::string target = product_ / ".update-1";
  runtime::file::create_path(target, 0755);  // an existing empty directory is fine
  // The clone points its entries at the target and hard-links each file there. The ".frozen" flag
  // comes along in memory, but the markers and ".state-http" stay in the source directory.
  const sh_revision_t copy = source->clone(next, target, false);
  EXPECT_EQ(copy->revnum(), next);
  EXPECT_EQ(copy->location(), target);
  EXPECT_EQ(listing_of(*copy), listing_of(*source));
  EXPECT_EQ(copy->total_files(), source->total_files());
  EXPECT_EQ(copy->get_flags(), revision_t::frozen);
  for (const sh_entry_t& e : copy->get_entries()) EXPECT_EQ(*e->root(), target);
  // Equal inodes show a hard link, not a copy.
  EXPECT_EQ(inode_of(target + "/win/bin/b.dll"), inode_of(dir() + "/win/bin/b.dll"));
  EXPECT_FALSE(runtime::file::exists((target + "/.frozen").c_str()));
  EXPECT_FALSE(runtime::file::exists((target + "/.state-http").c_str()));

  const sh_revision_t reloaded = source->clone(next, product_ / ".update-2", true);
  EXPECT_EQ(listing_of(*reloaded), listing_of(*source));
  EXPECT_EQ(reloaded->get_flags(), revision_t::frozen);  // carried in memory only

  try {
    // The target's parent does not exist, so the clone fails with an io_error. rfind(prefix, 0) ==
    // 0 checks only that the message starts with the prefix.
    source->clone(next, product_ / "missing/parent", false);
    FAIL() << "no exception";
  } catch (const exceptions_namespace::io_error_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unable to clone revision because of ", 0), 0u) << e.what();
  }
}

// The digests kept beside a revision's files serve its reading, and a clone's: neither reads a
// file whose identity is the one its digest was kept with.
TEST_F(Revision, KeptDigestsServeTheRevisionAndItsClone) {
  const upn::revision_t description = sample();
  write_revision(dir(), description, &key_);
  // The digests file as an earlier process would have left it.
  std::string kept = "KST-DIGESTS 1\n";
  for (const upn::file_t& file : description.files) {
    const std::string path = dir() + "/" + file.name;
    const auto i = *file_digests::identity_t::of(path);
    kept += std::to_string(i.device) + " " + std::to_string(i.inode) + " " + std::to_string(i.size) + " " +
            std::to_string(i.mtime_ns) + " " + std::to_string(i.ctime_ns) + " " + upn::publish(file).md5 + "\n";
  }
  kst_testing::write_file(dir() + "/.digests", kept);

  // reads() counts the files that file_digests actually reads. Since it is unchanged after both
  // the load and the clone, every digest came from ".digests".
  const std::uint64_t reads = file_digests::reads();
  const sh_revision_t source = open();
  ASSERT_EQ(source->total_files(), 6u);
  EXPECT_EQ(file_digests::reads(), reads);
  const sh_revision_t copy =
      source->clone(revnum_t(runtime::lstr_t("12020210402000000"), 0), product_ / ".update-1", true);
  EXPECT_EQ(listing_of(*copy), listing_of(*source));
  EXPECT_EQ(file_digests::reads(), reads);
}

TEST_F(Revision, MoveTakesTheEntriesAlong) {
  write_revision(dir(), sample(), nullptr);
  const sh_revision_t revision = open();
  const std::string target = product_ / "12020210402000000";
  // The move renames the directory. Entries share the root string, so their full paths follow the
  // new location without being rewritten.
  revision->move(target);
  EXPECT_EQ(revision->location(), target);
  EXPECT_EQ(revision->get_entry("common/a.txt")->full_path(), target + "/common/a.txt");
  EXPECT_FALSE(runtime::file::exists(dir().c_str()));
  // Still the directory it read, at its new place; not once the directory changed before a move.
  EXPECT_TRUE(revision->unchanged_on_disk());
  // The new marker changes the directory after it was read, so the next move no longer finds it
  // unchanged.
  kst_testing::write_file(target + "/.stable", "");
  const std::string next = product_ / "12020210403000000";
  revision->move(next);
  EXPECT_FALSE(revision->unchanged_on_disk());
  // Moving back puts the directory at `target`, so the failing move below starts from a known
  // place.
  revision->move(target);

  const std::string taken = product_ / "taken";
  runtime::file::create_path(taken, 0755);
  kst_testing::write_file(taken + "/file", "");  // a directory that is not empty
  try {
    revision->move(taken);
    FAIL() << "no exception";
  } catch (const exceptions_namespace::io_error_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "unable to rename directory \"" + target + "\" to \"" + taken + "\" because of ", 0),
              0u)
        << e.what();
  }
  // A rename that fails leaves the location as it was.
  EXPECT_EQ(revision->location(), target);
}

TEST_F(Revision, ReportAndCacheFigures) {
  write_revision(dir(), sample(), nullptr);
  const sh_revision_t revision = open();
  // is_logged gives a nonzero code only when TRACE2 is enabled for the repository subsystem, and
  // show() logs at the level that code selects.
  const unsigned code =
      runtime::logging::is_logged(runtime::logging::SS_REPOSITORY, runtime::logging::msgclass::TRACE2);
  ASSERT_NE(code, 0u);
  // Discards the lines from loading, so the next take() holds only what show() wrote.
  log_.take();
  revision->show(code);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"tr2   Revision \"" + k_rev + "\" loaded (6 files, 350B)"});
  debug::ENTRIES = true;
  revision->show(code);
  debug::ENTRIES = false;
  const std::vector<std::string> lines = log_.take();
  // With debug::ENTRIES set, show() writes the summary line plus one line per entry: 1 + 6 = 7.
  // lines[2] is the second entry, "common/a.txt", whose size of 100 is printed as "00000100".
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[2], "tr2     Entry 00000100 " + revision->get_entry("common/a.txt")->md5() + " 'common/a.txt'");

  unsigned files = 0, bytes = 0, memory = 0;
  // cache_calc adds to its three counters instead of resetting them, which is why files and bytes
  // are zeroed between calls. memory is never reset and simply keeps growing.
  revision->cache_calc(files, bytes, memory, true);
  EXPECT_EQ(files, 0u);
  EXPECT_GT(memory, 0u);
  revision->cache_all_files();
  files = bytes = 0;
  revision->cache_calc(files, bytes, memory, true);
  EXPECT_EQ(files, 3u);  // the files, not the directories
  EXPECT_EQ(bytes, 350u);
  files = bytes = 0;
  revision->cache_calc(files, bytes, memory, false);
  // Passing false counts all six entries, directories included.
  EXPECT_EQ(files, 6u);
}

TEST_F(Revision, TotalSizeWraps) {
  revision_t revision(revnum_t(runtime::lstr_t("100"), 0), product_.path(), "p", "P", etc_dir_);
  const runtime::sh_string_t root(product_.path());
  // Entries are inserted straight into the set, without any scan, to reach sizes no test file has.
  revision.get_entries().insert(
      std::make_shared<entry_t>(root, std::string("a"), std::string(32, 'a'), 0xFFFFFFF0u, false, entry_t::act_none));
  revision.get_entries().insert(
      std::make_shared<entry_t>(root, std::string("b"), std::string(32, 'b'), 0x20u, false, entry_t::act_none));
  // The sum is kept in 32 bits: 0xFFFFFFF0 + 0x20 = 0x100000010, which wraps to 0x10.
  EXPECT_EQ(revision.total_size(), 0x10u);
}

}  // namespace
}  // namespace server::repository
