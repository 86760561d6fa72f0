/*
 * Exercises the chain of mounted KAR volumes: mounting a path (one archive or a directory of
 * them), lookup where the volume added last shadows earlier ones, listing across volumes, the
 * summary log, and following a reloaded volume. Archives are built with the fixture's
 * write_archive in a temporary directory. Log lines are caught through a capture filter, so the
 * tests can assert on exact text. The text and read helpers turn a missing buffer or file into
 * marker strings, so one string comparison covers found, empty and absent.
 */
#include "runtime/kstar/chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "kstar/kar_fixture.h"
#include "logging/capture.h"
#include "runtime/kstar/seams.h"
#include "runtime/logging/log.h"
#include "runtime/time/timers.h"

namespace {

using namespace kar_test;
using runtime::kstar::fs::chain;
using runtime::kstar::fs::content_t;
using runtime::kstar::fs::sh_chain;
using runtime::kstar::fs::sh_volume;
using runtime::kstar::fs::volume;
namespace lg = runtime::logging;

// A content with no buffer reads as "<nothing>". Otherwise exactly size bytes are taken, so no
// terminator is needed.
std::string text(const content_t& c) { return c.bytes ? std::string(c.bytes.get(), c.size) : "<nothing>"; }

std::string read(const chain& c, const std::string& name) {
  const auto found = c.find_file(name);
  // A name that no volume holds reads as "<not found>". This differs from a found entry whose
  // bytes could not be had, which gives "<nothing>".
  return found ? text(found->get_data()) : "<not found>";
}

bool logged(kst_test::captured_lines& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A line that starts and ends so (the part between holds a time or a system's text).
bool logged(kst_test::captured_lines& log, const std::string& start, const std::string& end) {
  // The size test comes before the prefix and suffix comparisons, so both ends must fit in the
  // line without overlapping.
  for (const auto& line : log.lines())
    if (line.size() >= start.size() + end.size() && line.rfind(start, 0) == 0 &&
        line.compare(line.size() - end.size(), end.size(), end) == 0)
      return true;
  return false;
}

TEST(KarChain, NothingToMountGivesNoChain) {
  kst_testing::temp_dir_t dir;
  kst_test::captured_lines log("CRIT,KARFS:DEBUG3");
  // A path that does not exist, a file without the archive extension and a directory with no
  // archives all give a null chain. Only the log line tells them apart.
  EXPECT_FALSE(chain::mount_all(lg::SS_KstArFS, dir / "missing", false));
  EXPECT_TRUE(logged(log, "KARFS tr0 Ignore \"" + dir / "missing" + "\" because it does not exist"));
  kst_testing::write_file(dir / "notes.txt", "text");
  EXPECT_FALSE(chain::mount_all(lg::SS_KstArFS, dir / "notes.txt", false));
  EXPECT_TRUE(logged(log, "KARFS wrn Ignore non-KAR file \"" + dir / "notes.txt" + "\""));
  EXPECT_FALSE(chain::mount_all(lg::SS_KstArFS, dir.path(), false));
  // The middle of the total line holds a time, so only its start and end are matched; the count of
  // zero KARs is what matters.
  EXPECT_TRUE(logged(log, "KARFS tr0 Total ", " for 0 KARs from \"" + dir.path() + "\""));
}

// Archives of a directory are mounted in name order, so the last name wins; the bad ones are
// logged and skipped.
TEST(KarChain, MountAllTakesTheArchivesOfADirectoryInNameOrder) {
  kst_testing::temp_dir_t dir;
  write_archive(dir / "a.kar", {{"same.txt", "from a"}, {"only-a.txt", "a alone"}});
  // The upper-case extension is still taken as an archive, so the extension match ignores case.
  write_archive(dir / "B.KAR", {{"same.txt", "from B"}, {"only-b.txt", "b alone"}});
  // c.kar has the extension but not the format. It counts toward the total of 3 KARs yet fails to
  // mount, which leaves 2 volumes.
  kst_testing::write_file(dir / "c.kar", "damaged");
  kst_testing::write_file(dir / "notes.txt", "text");
  // A directory named like an archive is skipped, so the archive inside it is never reached; the
  // scan does not descend into it.
  std::filesystem::create_directory(dir / "sub.kar");
  write_archive(dir / "sub.kar/inner.kar", {{"inner.txt", "not mounted"}});

  kst_test::captured_lines log("CRIT,KARFS:DEBUG3");
  const sh_chain mounted = chain::mount_all(lg::SS_KstArFS, dir.path(), true);
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->count_volumes(), 2u);
  // "B.KAR" sorts before "a.kar".
  EXPECT_EQ(read(*mounted, "same.txt"), "from a");
  EXPECT_EQ(read(*mounted, "only-b.txt"), "b alone");
  EXPECT_EQ(read(*mounted, "/only-a.txt"), "a alone");
  EXPECT_FALSE(mounted->is_file_here("inner.txt"));
  // The empty name is the root directory entry that the volumes index, so it is found even though
  // no file has that name.
  EXPECT_TRUE(mounted->is_file_here(""));

  EXPECT_TRUE(logged(log, "KARFS db1 Scan and mount KAR volume \"" + dir / "B.KAR" + "\""));
  EXPECT_TRUE(logged(log, "KARFS wrn Unable to mount KAR volume \"" + dir / "c.kar" +
                              "\" because of Unable to open file \"" + dir / "c.kar" +
                              "\" because of reached the end of the file (code=38)"));
  EXPECT_TRUE(logged(log, "KARFS wrn Ignore non-KAR directory entry \"" + dir / "notes.txt" + "\""));
  EXPECT_TRUE(logged(log, "KARFS wrn Ignore non-file directory entry \"" + dir / "sub.kar" + "\""));
  EXPECT_TRUE(logged(log, "KARFS tr0 Total ", " for 3 KARs from \"" + dir.path() + "\""));

  std::multiset<std::string> listed;
  // list_files visits the entries of each volume, shadowed ones included. So same.txt is seen
  // twice, once per archive, and "from a" and "from B" are each 6 bytes.
  mounted->list_files([&](const std::string& volume, const std::string& name, std::uint64_t size, std::uint64_t) {
    if (name == "same.txt") listed.insert(volume + " " + std::to_string(size));
    return true;
  });
  EXPECT_EQ(listed, (std::multiset<std::string>{dir / "a.kar 6", dir / "B.KAR 6"}));
  unsigned calls = 0;
  // The callback's result decides whether listing goes on. The first call returns false, so
  // nothing more is visited.
  mounted->list_files([&](auto&&...) { return ++calls > 5; });
  EXPECT_EQ(calls, 1u);

  // One archive file is a chain of one volume.
  const sh_chain single = chain::mount_all(lg::SS_KstArFS, dir / "B.KAR", false);
  ASSERT_TRUE(single);
  EXPECT_EQ(read(*single, "same.txt"), "from B");
}

TEST(KarChain, TheVolumeAddedLastWins) {
  kst_testing::temp_dir_t dir;
  write_archive(dir / "first.kar", {{"f", "first"}, {"g", "only first"}});
  write_archive(dir / "second.kar", {{"f", "second"}});
  // A hand-made archive holds a header for f of 3 bytes, a type-5 record, the data "bad" and a
  // digest of "xyz". A checked scan therefore finds that the file digest does not match its data.
  kst_testing::write_file(dir / "bad.kar", archive(record(1, header_payload(1, 3, "f")) + record(5, num(0)) +
                                                       record(2, "bad") + record(3, sha1("xyz")),
                                                   header_payload(1, 3, "f")));
  chain c;
  // mount_volume returns the error text, which is empty on success. The name given without an
  // extension still mounts first.kar.
  EXPECT_EQ(c.mount_volume((dir / "first").c_str(), false), "");
  EXPECT_EQ(read(c, "f"), "first");
  c.add_volume(std::make_shared<volume>((dir / "second.kar").c_str(), false));
  EXPECT_EQ(read(c, "f"), "second");
  EXPECT_EQ(read(c, "g"), "only first");

  // A volume that did not scan cleanly is left out.
  EXPECT_EQ(c.mount_volume((dir / "bad.kar").c_str(), true), "file hash mismatch");
  // add_volume with a volume whose scan reported an error adds nothing. The count stays 2 and f
  // still comes from second.kar.
  c.add_volume(std::make_shared<volume>((dir / "bad.kar").c_str(), true));
  EXPECT_EQ(c.count_volumes(), 2u);
  EXPECT_EQ(read(c, "f"), "second");

  const sh_volume found = c.find_volume(dir / "first.kar");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get_name(), dir / "first.kar");
  EXPECT_EQ(read(c, "g"), text(found->find_file("g")->get_data()));
  // find_volume compares the full name exactly, case included.
  EXPECT_FALSE(c.find_volume(dir / "FIRST.kar"));
  EXPECT_FALSE(c.find_file("missing"));
}

TEST(KarChain, LogVolumesWritesTheSummaryWhenAsked) {
  kst_testing::temp_dir_t dir;
  write_archive(dir / "one.kar", {{"x", "1"}, {"y", "2"}});
  write_archive(dir / "two.kar", {});
  const sh_chain mounted = chain::mount_all(lg::SS_KstArFS, dir.path(), false);
  ASSERT_TRUE(mounted);
  kst_test::captured_lines log("CRIT,KARFS:DEBUG3");
  const unsigned info = lg::make_code(lg::SS_KstArFS, lg::msgclass::INFO);
  // A zero first level logs nothing, and a null chain logs nothing either, so the capture stays
  // empty.
  chain::log_volumes(mounted, 0, info, "somewhere");
  chain::log_volumes(sh_chain(), info, info, "somewhere");
  EXPECT_TRUE(log.lines().empty());
  chain::log_volumes(mounted, info, info, "somewhere");
  // Each volume counts its root entry: one.kar has x, y and the root (3), and two.kar has only the
  // root (1), for a total of 4 files.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "KARFS inf Total 2 KARs (4 files) scanned and loaded from \"somewhere\"",
                             "KARFS inf   3 files in KAR image " + dir / "one.kar",
                             "KARFS inf   1 file in KAR image " + dir / "two.kar",
                         }));
}

// The chain keeps the entries it indexed; after a volume reloaded they still lead to the
// current bytes of their names.
TEST(KarChain, IndexedEntriesFollowTheirVolumesReload) {
  // The counter is static so the captureless clock lambda can reach it. The clock runs 100000000
  // units per second, the same scale the volume tests' pass_seconds uses.
  static std::atomic<std::uint64_t> skew{0};
  runtime::kstar::fs::seams::set_clock([]() noexcept { return runtime::timers::system() + skew.load(); });
  kst_testing::temp_dir_t dir;
  write_archive(dir / "v.kar", {{"f", "one"}});
  {
    chain c;
    ASSERT_EQ(c.mount_volume((dir / "v.kar").c_str(), true), "");
    EXPECT_EQ(read(c, "f"), "one");
    write_archive(dir / "v.kar", {{"f", "two"}, {"g", "new"}});
    // Moves the clock 61 seconds on, past the minute after which a volume looks for a replaced
    // archive, so the next read reloads.
    skew += 61ull * 100000000;
    EXPECT_EQ(read(c, "f"), "two");
    // The chain's own index was built at mount and still lacks g. The kept entry for f already
    // yields the reloaded bytes.
    EXPECT_FALSE(c.is_file_here("g"));  // until the index is built again
    // Drops loaded bytes with a zero time to live while the clock seam is still installed.
    c.drop_loaded_files(lg::SS_KstArFS, runtime::timegap_t(0, 0));
  }
  // Restores the default clock so later tests see real time.
  runtime::kstar::fs::seams::set_clock(nullptr);
}

}  // namespace
