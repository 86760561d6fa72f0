/*
 * Tests a single archive volume. It covers name normalisation and directory entries, which record
 * of a repeated name wins, and what file handles give. It also covers how scan failures are kept
 * as error text, how a replaced archive is noticed and reloaded, conditional replacement of bytes,
 * dropping unused bytes after a time to live, handles that outlive their volume, the size ceiling
 * and concurrent use. Volumes installs a clock the test moves forward with pass_seconds, so
 * minute-long waits pass at once. Each test builds its archive at v.kar in a fresh temporary
 * directory.
 */
#include "runtime/kstar/volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "kstar/kar_fixture.h"
#include "logging/capture.h"
#include "runtime/fs/file.h"
#include "runtime/init/tunables.h"
#include "runtime/kstar/seams.h"
#include "runtime/logging/log.h"
#include "runtime/time/timers.h"

namespace {

using namespace kar_test;
using runtime::kstar::fs::content_t;
using runtime::kstar::fs::sh_data;
using runtime::kstar::fs::volume;

std::string text(const content_t& c) { return c.bytes ? std::string(c.bytes.get(), c.size) : "<nothing>"; }

bool logged(kst_test::captured_lines& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The archive file system's clock, moved forward by the test.
class Volumes : public ::testing::Test {
 protected:
  Volumes() { runtime::kstar::fs::seams::set_clock(&clock); }
  ~Volumes() override {
    runtime::kstar::fs::seams::set_clock(nullptr);
    // Resets the shared skew so the next test starts from real time.
    skew = 0;
  }
  // Real time plus the skew, where 100000000 units make one second.
  static std::uint64_t clock() noexcept { return runtime::timers::system() + skew; }
  static void pass_seconds(std::int64_t seconds) { skew += static_cast<std::uint64_t>(seconds) * 100000000; }

  // The skew is static because the clock is a plain function. It is atomic because reader threads
  // read it while the test thread moves it.
  inline static std::atomic<std::uint64_t> skew{0};
  kst_testing::temp_dir_t dir;
  const std::string path = dir / "v.kar";
};

TEST_F(Volumes, NamesAreNormalisedAndDirectoriesIndexed) {
  write_archive(path,
                {{"dir/sub/file.txt", "deep"}, {"top.txt", "top"}, {"only/named/", "", true}, {"a\\b.txt", "back"}});
  volume v(path.c_str(), true);
  ASSERT_EQ(v.error, "");
  EXPECT_EQ(v.get_name(), path);
  // Backslashes and a leading slash are normalised, so every spelling finds the same entry.
  for (const char* name : {"dir/sub/file.txt", "dir\\sub\\file.txt", "/dir/sub/file.txt", "a/b.txt", "a\\b.txt"})
    EXPECT_TRUE(v.is_file_here(name)) << name;
  // The root, a directory named by a file's path, a directory record and the directory holding
  // a\b.txt are all found as directories.
  for (const char* name : {"", "/", "\\", "dir/sub", "dir/sub/", "\\dir\\sub\\", "only/named", "a"}) {
    const sh_data found = v.find_file(name);
    ASSERT_TRUE(found) << name;
    EXPECT_TRUE(found->is_dir()) << name;
  }
  // A directory between two named ones gets no entry of its own.
  EXPECT_FALSE(v.is_file_here("dir"));
  EXPECT_FALSE(v.is_file_here("only"));
  // Three files, the root and the directories "dir/sub", "only/named" and "a".
  EXPECT_EQ(v.total_files(), 7u);

  std::vector<std::string> listed;
  v.list_files([&](const std::string& name, std::uint64_t, std::uint64_t) {
    listed.push_back(name);
    return true;
  });
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{"", "a", "a/b.txt", "dir/sub", "dir/sub/file.txt", "only/named", "top.txt"}));
  unsigned calls = 0;
  // Listing stops at the first false result.
  v.list_files([&](auto&&...) { return ++calls > 5; });
  EXPECT_EQ(calls, 1u);

  write_archive(path, {});
  // An empty archive still has its root entry.
  EXPECT_EQ(volume(path.c_str(), true).total_files(), 1u);
}

TEST_F(Volumes, TheLaterRecordOfANameWins) {
  // f is a file, then a directory, then a file again. The last record decides both its kind and
  // its bytes.
  write_archive(path, {{"f", "first"}, {"f", "", true}, {"f", "second"}, {"d", "", true}});
  volume v(path.c_str(), false);
  const sh_data f = v.find_file("f");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->is_dir());
  EXPECT_EQ(text(f->get_data()), "second");
  EXPECT_EQ(v.total_files(), 3u);  // f, d and the root
}

TEST_F(Volumes, HandlesGiveBytesAndAttributes) {
  const std::string big = sample_text(100000, 7);
  write_archive(path, {{"big", big}, {"empty", ""}, {"d/", "", true}});
  kst_test::captured_lines log("CRIT,KARFS:DEBUG3");
  volume v(path.c_str(), true);
  ASSERT_EQ(v.error, "");

  const sh_data file = v.find_file("big");
  EXPECT_EQ(file->get_volume_name(), path);
  // A handle's mtime is the archive file's own time, cut to 32 bits.
  EXPECT_EQ(file->get_mtime(), static_cast<std::uint32_t>(runtime::file_t(runtime::lstr_t(path)).mtime()));
  // sample_text repeats words, so 100000 bytes pack to under a quarter of their size.
  EXPECT_LT(file->get_packed_size(), big.size() / 4);
  const content_t c = file->get_data();
  EXPECT_EQ(text(c), big);
  // Loaded once, then shared by every handle.
  EXPECT_EQ(v.find_file("big")->get_data().bytes.get(), c.bytes.get());

  const content_t empty = v.find_file("empty")->get_data();
  EXPECT_EQ(empty.size, 0u);
  ASSERT_TRUE(empty.bytes);
  // An empty file gets a real buffer holding one terminating zero, without any extraction.
  EXPECT_EQ(empty.bytes[0], 0);
  EXPECT_TRUE(logged(log, "KARFS db3 Not extracting empty file \"empty\" from archive \"" + path + "\""));

  const content_t directory = v.find_file("d")->get_data();
  EXPECT_EQ(directory.size, 0u);
  // A directory gives no buffer at all and is never extracted.
  EXPECT_FALSE(directory.bytes);
  EXPECT_FALSE(logged(log, "KARFS db3 Extracting file \"d\" from archive \"" + path + "\""));
  EXPECT_FALSE(v.find_file("missing"));
}

TEST_F(Volumes, FailuresAreKeptInTheErrorText) {
  write_archive(path, {{"good", "good bytes"}, {"bad", "bad bytes"}});
  const std::string image = kst_testing::read_file(path);

  std::string damaged = image;
  // Changes one byte of bad's data, so only that file's digest fails.
  damaged[damaged.find("bad bytes")] = 'B';
  kst_testing::write_file(path, damaged);
  {
    volume checked(path.c_str(), true);
    EXPECT_EQ(checked.error, "file hash mismatch");
    EXPECT_EQ(checked.total_files(), 1u);  // the good file; no directory entries
    kst_test::captured_lines log("CRIT,KARFS:DEBUG3");
    volume unchecked(path.c_str(), false);
    EXPECT_EQ(unchecked.error, "");
    // Without checking, the volume opens. The bad file's bytes fail their digest when read and
    // give nothing, while good still reads.
    EXPECT_EQ(text(unchecked.find_file("bad")->get_data()), "<nothing>");
    EXPECT_TRUE(logged(log, "KARFS db3 Unable to decompress file \"bad\"  from \"" + path + "\" data because of " +
                                path + ": file hash mismatch"));
    EXPECT_EQ(text(unchecked.find_file("good")->get_data()), "good bytes");
  }

  std::string renamed = image;
  // Changes the name in a header, so the digest over the header payloads fails.
  renamed[renamed.find("good")] = 'G';
  kst_testing::write_file(path, renamed);
  EXPECT_EQ(volume(path.c_str(), true).error, "headers hash mismatch");

  // The text is long enough to hold a frame but is not an archive.
  kst_testing::write_file(path, "not an archive at all, but long enough to hold a frame of 42 bytes");
  EXPECT_EQ(
      volume(path.c_str(), true).error,
      "Unable to open file \"" + path + "\" because of invalid format because of " + path + ": invalid structure");
  const volume missing((dir / "missing").c_str(), true);
  // .kar is appended to a name without an extension, as the error shows, and the system's reason
  // follows.
  EXPECT_EQ(missing.error.rfind("Unable to open file \"" + dir / "missing.kar\" because of ", 0), 0u) << missing.error;
  EXPECT_EQ(missing.total_files(), 0u);
}

TEST_F(Volumes, AReplacedArchiveIsNoticedAfterAMinute) {
  write_archive(path, {{"f", "one"}, {"gone", "soon"}});
  kst_test::captured_lines log("CRIT,KARFS:DEBUG3");
  volume v(path.c_str(), true);
  const sh_data f = v.find_file("f");
  const sh_data gone = v.find_file("gone");
  EXPECT_EQ(text(f->get_data()), "one");

  write_archive(path, {{"f", "two"}, {"new", "new"}});
  // At 50 seconds it is too early for the volume to look at the file again.
  pass_seconds(50);
  EXPECT_EQ(text(f->get_data()), "one");
  EXPECT_FALSE(v.is_file_here("new"));

  pass_seconds(20);
  // At 70 seconds the replacement is loaded and f yields its new bytes.
  EXPECT_EQ(text(f->get_data()), "two");
  EXPECT_TRUE(v.is_file_here("new"));
  EXPECT_EQ(text(gone->get_data()), "<nothing>");  // its entry went with the old archive
  const auto lines = log.lines();
  const auto closing =
      std::find(lines.begin(), lines.end(), "KARFS db3 Closing archive file \"" + path + "\" (generation 1)");
  const auto opening =
      std::find(lines.begin(), lines.end(), "KARFS db3 Opening archive file \"" + path + "\" (generation 2)");
  const auto extracting =
      std::find(lines.rbegin(), lines.rend(), "KARFS db3 Extracting file \"f\" from archive \"" + path + "\"");
  ASSERT_NE(closing, lines.end());
  ASSERT_NE(opening, lines.end());
  ASSERT_NE(extracting, lines.rend());
  // The new generation opens before the old one closes, and f is extracted again only after that.
  EXPECT_LT(opening, closing);
  EXPECT_LT(closing, extracting.base());

  // A replacement that cannot be read leaves the volume as it was.
  std::string bad = kst_testing::read_file(path);
  // Corrupts a header of the replacement, and the rename swaps it in as a whole file.
  bad[bad.find("new")] = 'N';
  kst_testing::write_file(path + ".bad", bad);
  std::filesystem::rename(path + ".bad", path);
  pass_seconds(61);
  const sh_data again = v.find_file("f");
  // The failed reload is logged, and generation 2 stays in use.
  EXPECT_EQ(text(again->get_data()), "two");
  EXPECT_TRUE(logged(log, "KARFS db3 Unable to reload archive file \"" + path + "\" because of headers hash mismatch"));
}

TEST_F(Volumes, ReplacedBytesNeedTheCurrentContent) {
  write_archive(path, {{"f", "archived"}});
  volume v(path.c_str(), false);
  const sh_data h = v.find_file("f");
  const content_t first = h->get_data();
  // The second argument is the content the caller last saw. It matches, so the new bytes replace
  // it for every handle.
  h->replace_data("changed", first);
  const content_t second = h->get_data();
  EXPECT_EQ(text(second), "changed");
  EXPECT_EQ(text(v.find_file("f")->get_data()), "changed");

  // first is no longer current, so this replacement is ignored.
  h->replace_data("stale", first);
  EXPECT_EQ(text(h->get_data()), "changed");
}

TEST_F(Volumes, UnusedBytesAreDroppedAfterTheirTimeToLive) {
  write_archive(path, {{"f", "content of f"}, {"g", "content of g"}});
  kst_test::captured_lines log("CRIT,KARFS:DEBUG3");
  volume v(path.c_str(), false);
  const runtime::timegap_t ttl(3, 0);
  sh_data h = v.find_file("f");
  content_t held = h->get_data();
  h->replace_data("replaced", held);
  held = h->get_data();

  pass_seconds(10);
  // Ten seconds have passed, yet the held content stops the drop.
  v.drop_loaded_files(runtime::logging::SS_KstArFS, ttl);
  EXPECT_EQ(text(v.find_file("f")->get_data()), "replaced");  // still held

  const auto drops = [&] {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind("KARFS db2 Total 1 file of 8 bytes droped on KAR volume \"" + path + "\" (used before ", 0) ==
             0;
    });
  };
  // Both the content and the last handle must go before f counts as unused.
  held = {};
  h.reset();  // the last release starts the time to live again
  pass_seconds(2);
  v.drop_loaded_files(runtime::logging::SS_KstArFS, ttl);
  // Two of the three seconds since release have passed, so the bytes are kept.
  EXPECT_EQ(drops(), 0);
  pass_seconds(2);
  v.drop_loaded_files(runtime::logging::SS_KstArFS, ttl);
  // At four seconds the bytes are dropped; 8 bytes is the length of "replaced".
  EXPECT_EQ(drops(), 1);
  // The archive's bytes come back on the next use.
  EXPECT_EQ(text(v.find_file("f")->get_data()), "content of f");
}

TEST_F(Volumes, HandlesOutliveTheirVolume) {
  write_archive(path, {{"f", "kept"}, {"g", "never read"}});
  sh_data loaded, unloaded;
  {
    volume v(path.c_str(), false);
    loaded = v.find_file("f");
    unloaded = v.find_file("g");
    EXPECT_EQ(text(loaded->get_data()), "kept");
  }
  // The handle survives its volume, but the name it reports changes.
  EXPECT_EQ(loaded->get_volume_name(), "destroyed volume");
  EXPECT_EQ(text(loaded->get_data()), "kept");
  // Bytes that were never loaded cannot be had once the volume is gone.
  EXPECT_EQ(text(unloaded->get_data()), "<nothing>");
  EXPECT_FALSE(unloaded->is_dir());
}

TEST_F(Volumes, ContentsOverTheCeilingAreNotDecoded) {
  write_archive(path, {{"f", sample_text(5000, 8)}});
  const std::uint64_t ceiling = runtime::kstar::fs::max_data_size;
  // max_data_size is a global ceiling. It is lowered below the 5000-byte content here and restored
  // at the end.
  runtime::kstar::fs::max_data_size = 4096;
  {
    volume v(path.c_str(), false);
    // An unchecked volume opens but refuses to decode the content.
    EXPECT_EQ(text(v.find_file("f")->get_data()), "<nothing>");
    try {
      // A checked scan decodes each content, so here it throws instead of keeping the failure as
      // error text.
      volume checked(path.c_str(), true);
      ADD_FAILURE() << "a content over the ceiling was verified";
    } catch (const runtime::kstar::error_t& e) {
      EXPECT_EQ(e.message, path + ": read data: file too large");
    }
  }
  runtime::kstar::fs::max_data_size = ceiling;
}

// Readers, drop passes and reloads at the same time: every read gives one of the versions.
TEST_F(Volumes, ConcurrentUseSeesWholeVersions) {
  const std::string one = sample_text(30000, 9), two = sample_text(30000, 10);
  write_archive(path, {{"f", one}});
  volume v(path.c_str(), true);
  std::atomic<bool> stop{false};
  std::atomic<unsigned> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const sh_data h = v.find_file("f");
        // A handle whose entry went in a reload at that moment gives nothing.
        const std::string got = text(h->get_data());
        // Any other text means a read mixed two versions.
        if (got != one && got != two && got != "<nothing>") ++torn;
      }
    });
  for (int round = 0; round < 20; ++round) {
    // Alternates the content each round and moves time past the minute, so any read may meet a
    // reload.
    write_archive(path, {{"f", round % 2 == 0 ? two : one}});
    pass_seconds(61);
    // Two drop passes with a zero time to live release all unheld bytes, so readers must extract
    // again.
    v.drop_loaded_files(runtime::logging::SS_KstArFS, runtime::timegap_t(0, 0));
    v.drop_loaded_files(runtime::logging::SS_KstArFS, runtime::timegap_t(0, 0));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0u);
}

}  // namespace
