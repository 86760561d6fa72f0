// The scan of a revision directory into entries, its job collector, and the virus base list.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "network/pool/pool.h"
#include "protocol/vdb/virus_base.h"
#include "revision_dir.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "server/repository/cache/lzma_twin.h"
#include "server/repository/module/globals.h"
#include "server/repository/revision/parallel.h"
#include "server/repository/revision/revision.h"

namespace server::repository {
namespace {

namespace upn = kst_testing::upn;

// Version part 120 followed by the number 20210401000000, the revision every Scan test opens.
const std::string k_rev = "12020210401000000";

std::vector<std::string> names_of(revision_t& revision) {
  std::vector<std::string> out;
  for (const sh_entry_t& e : revision.get_entries()) out.push_back(e->name());
  return out;
}

// open() passes the product path as the etc directory as well. No key is saved there, and the
// directories written here carry no signed listing.
class Scan : public ::testing::Test {
 protected:
  sh_revision_t open(const std::string& product = "10-kstbases") {
    return std::make_shared<revision_t>(revnum_t(runtime::lstr_t(k_rev), 0), product_.path(), product, "Product",
                                        runtime::sh_string_t(product_.path()), nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  std::string dir() const { return product_ / k_rev; }

  kst_testing::temp_dir_t product_{"kst-product"};
  testing::log_lines_t log_;
};

TEST_F(Scan, DirectoriesFilesAndMarkers) {
  runtime::file::create_path(dir() + "/a/b", 0755);
  runtime::file::create_path(dir() + "/.hidden", 0755);
  kst_testing::write_file(dir() + "/a/b/c.txt", "ccc");
  kst_testing::write_file(dir() + "/a/.d", "dot files below the top are files");
  // A top-level dot directory is scanned with its contents; only top-level dot files are skipped
  // unless they are markers.
  kst_testing::write_file(dir() + "/.hidden/e", "e");
  kst_testing::write_file(dir() + "/.Refused", "");
  kst_testing::write_file(dir() + "/.state-kscpx", "");
  // The symlink does not appear among the entries, and nothing below it is read.
  ASSERT_EQ(::symlink("/etc", (dir() + "/link").c_str()), 0);  // never followed
  const sh_revision_t revision = open();
  // ".Refused" becomes the refused flag, and ".state-kscpx" is skipped and logged.
  EXPECT_EQ(names_of(*revision), (std::vector<std::string>{".hidden", ".hidden/e", "a", "a/.d", "a/b", "a/b/c.txt"}));
  EXPECT_EQ(revision->get_flags(), revision_t::refused);
  EXPECT_TRUE(log_.has("Object \".state-kscpx\" skipped because of name starts with dot"));
  // 37 bytes = "ccc" (3) + the 33-character text of "a/.d" + "e" (1). The 3 dirs are ".hidden",
  // "a" and "a/b".
  EXPECT_TRUE(log_.has("\", 37B in 3 files / 3 dirs,"));

  const std::string empty = product_ / "12020210402000000";
  runtime::file::create_path(empty, 0755);
  // The directory exists but is empty and the etc path is empty, so the load logs zero files and
  // zero dirs.
  const revision_t nothing(revnum_t(runtime::lstr_t("12020210402000000"), 0), product_.path(), "p", "P",
                           runtime::sh_string_t(), nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(nothing.total_files(), 0u);
  EXPECT_TRUE(log_.has("revision \"12020210402000000\", 0B in 0 files / 0 dirs,"));
}

TEST_F(Scan, PackedFilesAndFilesThatCannotBeRead) {
  const upn::file_t packed = upn::make_file("bases/x.dat", 3000, 7, true);
  upn::revision_t description;
  description.files = {packed};
  // The packed file is stored as "bases/x.dat.z0", while its entry is named without the suffix.
  testing::write_revision(dir(), description, nullptr);
  kst_testing::write_file(dir() + "/bases/broken.dat.z0", "not lzma");

  const sh_revision_t revision = open();
  // The broken ".z0" file gets no entry; it is only logged as an error.
  EXPECT_EQ(names_of(*revision), (std::vector<std::string>{"bases", "bases/x.dat"}));
  const sh_entry_t entry = revision->get_entry("bases/x.dat");
  EXPECT_TRUE(entry->z0());
  EXPECT_EQ(entry->md5(), upn::publish(packed).md5);  // of the unpacked content
  EXPECT_EQ(entry->size(), 3000u);
  EXPECT_TRUE(log_.has("ERR Unable to process file \"" + dir() + "/bases/broken.dat.z0\" because of"));
  // The summary still counts it, which gives 2 files: x.dat and broken.dat.z0.
  EXPECT_TRUE(log_.has(" in 2 files / 1 dir,"));  // the broken file is counted all the same
}

// A job that records where and in which order it ran.
struct probe_job : parallel_t::job {
  probe_job(int id, std::vector<int>& order, std::atomic<int>& off_thread, bool fail)
      : id(id), order(order), off_thread(off_thread), fail(fail) {}
  // Pooled runs do not push to `order`, because several pool threads would write the same vector
  // at once; only the counter is atomic.
  void run() override {
    if (std::this_thread::get_id() != caller) off_thread += 1;
    if (!pooled) order.push_back(id);
    if (fail) throw std::runtime_error("job failed");
  }
  int id;
  std::vector<int>& order;
  std::atomic<int>& off_thread;
  bool fail;
  bool pooled = false;
  // Captured when the job is made, on the test thread, so run() can tell whether it ran elsewhere.
  std::thread::id caller = std::this_thread::get_id();
};

TEST(Parallel, JobsCompleteInTheOrderAddedWithOrWithoutAPool) {
  for (const bool with_pool : {false, true}) {
    SCOPED_TRACE(with_pool ? "pool" : "no pool");
    if (with_pool) {
      // worker_pool is global, and parallel_t uses it when it is set. Three threads take the 20
      // jobs.
      worker_pool = std::make_shared<network::pool>(3, "scan", "scan");
      worker_pool->no_log_at_destroy();
    }
    std::vector<int> ran, done;
    std::atomic<int> off_thread{0};
    {
      parallel_t parallel;
      for (int i = 0; i < 20; ++i) {
        // With the pool, job 5 throws, and it must still be reported as done, in its place.
        auto job = std::make_shared<probe_job>(i, ran, off_thread, with_pool && i == 5);  // a failed job is done too
        job->pooled = with_pool;
        parallel.add(job);
      }
      if (!with_pool) {
        // Without a pool, add() only queues the job; the jobs run on this thread inside wait_all.
        EXPECT_TRUE(ran.empty());  // nothing runs before the wait
      }
      // The callback sees each job once, in the order it was added, whether it finished, failed or
      // ran out of order.
      parallel.wait_all([&](const parallel_t::sh_job& job) { done.push_back(static_cast<probe_job&>(*job).id); });
    }
    // The pool is reset here so the next round and the other tests run without it.
    worker_pool.reset();
    std::vector<int> all(20);
    for (int i = 0; i < 20; ++i) all[i] = i;
    EXPECT_EQ(done, all);
    EXPECT_EQ(off_thread.load(), with_pool ? 20 : 0);
    if (!with_pool) {
      EXPECT_EQ(ran, all);
    }
  }
}

TEST_F(Scan, APoolGivesTheSameEntries) {
  upn::revision_t description;
  for (int i = 0; i < 40; ++i)
    description.files.push_back(upn::make_file("d" + std::to_string(i % 4) + "/f" + std::to_string(i), 100 + i, i));
  testing::write_revision(dir(), description, nullptr);
  const sh_revision_t here = open();
  worker_pool = std::make_shared<network::pool>(3, "scan", "scan");
  worker_pool->no_log_at_destroy();
  const sh_revision_t pooled = open();
  worker_pool.reset();
  std::vector<std::string> a, b;
  for (const sh_entry_t& e : here->get_entries()) a.push_back(e->name() + e->md5());
  for (const sh_entry_t& e : pooled->get_entries()) b.push_back(e->name() + e->md5());
  // 40 files in 4 directories give 44 entries, and the pooled scan must produce the same names and
  // digests.
  EXPECT_EQ(a.size(), 44u);
  EXPECT_EQ(a, b);
}

// Runs `fn` with this thread allowed on at most `count` of the processors it may use now.
template <class Fn>
void on_processors(int count, Fn&& fn) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t some;
  CPU_ZERO(&some);
  // Takes the first `count` processors that are allowed now, in number order.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
  fn();
  // Restores the original mask so later tests are not confined. A failed ASSERT above returns
  // before this line.
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

TEST_F(Scan, TreesScannedBesideTheRestGiveWhatOneThreadGives) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor: every tree is scanned by the scanning thread";
  // "D1" and "d1", and "D1/x" and "d1/x", are entries of one lower-case name, size and digest:
  // of two such, the one the listing gives first (upper-case letters first) is kept. "D1" is
  // the first tree handed over.
  upn::revision_t description;
  description.files = {upn::make_file("D1/x", 10, 1), upn::make_file("D1/sub/y", 20, 2),
                       upn::make_file("d1/x", 10, 1), upn::make_file("top", 40, 4)};
  for (int i = 0; i < 30; ++i) {
    const std::string name = "d" + std::to_string(2 + i % 5) + "/deep/f" + std::to_string(i);
    description.files.push_back(upn::make_file(name, 50 + i, i));
  }
  testing::write_revision(dir(), description, nullptr);
  kst_testing::write_file(dir() + "/d3/broken.dat.z0", "not lzma");

  // With one processor the whole tree is scanned on one thread; with two, trees can be handed to
  // other threads. Either way the result must be the same.
  const auto scanned = [&](int processors) {
    std::vector<std::string> seen;
    on_processors(processors, [&] {
      const sh_revision_t revision = open();
      for (const sh_entry_t& e : revision->get_entries())
        seen.push_back(e->name() + " " + e->md5() + " " + std::to_string(e->size()));
    });
    return seen;
  };
  const std::vector<std::string> one = scanned(1);
  const std::vector<std::string> two = scanned(2);
  EXPECT_EQ(two, one);
  // The files but "d1/x"; "D1", "D1/sub", d2 to d6 and their "deep".
  ASSERT_EQ(two.size(), 3u + 30u + 2u + 5u * 2u);
  EXPECT_EQ(two[0].substr(0, 3), "D1 ");
  EXPECT_EQ(two[1].substr(0, 7), "D1/sub ");
  // "D1/sub/y" sorts at index 2 between "D1/sub" and "D1/x", because "s" < "x".
  EXPECT_EQ(two[3].substr(0, 5), "D1/x ");
  const std::vector<std::string> lines = log_.take();
  const auto count = [&lines](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // Each of the two scans logs once. 35 files = 33 + "d1/x" + the broken file; 13 dirs = the 12
  // above + "d1".
  EXPECT_EQ(count(" in 35 files / 13 dirs,"), 2);  // the broken file and "d1" are counted all the same
  EXPECT_EQ(count("Unable to process file \"" + dir() + "/d3/broken.dat.z0\""), 2);
}

// A virus base header of the new layout: the magic, the version, the header value and the time.
std::string virus_base(std::uint32_t value, std::uint32_t unix_time, std::size_t padding) {
  std::string bytes = "IKST";
  bytes.append(100 + padding, '\0');
  // Writes the low `size` bytes of v, least significant first, at offset `at` after the 4-byte
  // magic.
  auto put = [&](std::size_t at, std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) bytes[4 + at + i] = static_cast<char>(v >> (8 * i));
  };
  std::memcpy(&bytes[4 + 40], "qorv", 4);
  put(64, 700, 2);
  put(60, value, 4);
  put(66, 0xFFFF, 2);
  put(86, 2, 2);
  put(88, unix_time, 4);
  return bytes;
}

TEST_F(Scan, VirusBasesAreListedByDateAndValue) {
  kst_testing::temp_dir_t twins("kst-twins");
  // The ".lzma" base needs the twin cache to unpack it, so the cache is pointed at a directory
  // that lives only for this test.
  twin_cache.set_directory(twins.path());
  const std::string late = virus_base(1, 1617194707, 10);   // 2021-03-31 12:45
  const std::string early = virus_base(9, 1617100000, 20);  // 2021-03-30
  const std::string same_time = virus_base(0, 1617194707, 30);
  upn::revision_t description;
  description.files = {{"bases/Late.VDB", late, false},
                       {"bases/early.vdb.lzma", early, false},
                       {"bases/same.vdb", same_time, false},
                       {"bases/plain.vdb", "no header here", false},
                       {"bases/other.dat", virus_base(5, 1, 0), false}};
  testing::write_revision(dir(), description, nullptr);
  const sh_revision_t revision = open();

  vdb_info_lst_t list;
  revision->get_vdb_info(list);
  std::vector<std::string> seen;
  for (const auto& info : list) seen.push_back(info->name + " " + std::to_string(info->datetime) + " " + info->md5);
  const auto md5 = [&](const char* name) { return revision->get_entry(name)->md5(); };
  // Only ".vdb" names with a header are listed; "plain.vdb" and "other.dat" are left out. Entries
  // are ordered by time and then by the header value, so "same.vdb" (0) comes before "Late.VDB"
  // (1) at the same time. The ".lzma" base is listed without its suffix, with the digest of its
  // unpacked twin.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "early.vdb 202103301026 " + revision->get_entry("bases/early.vdb.lzma")->lzma_twin()->unpacked_md5(),
                "same.vdb 202103311245 " + md5("bases/same.vdb"), "Late.VDB 202103311245 " + md5("bases/late.vdb")}));
  EXPECT_FALSE(log_.has("Unable to get file"));

  // Later calls serve the list kept from the first, whatever is on disk now.
  runtime::file::remove(dir() + "/bases/same.vdb", false);
  // Starts with one null element; the size of 3 after the call shows that get_vdb_info replaces
  // the contents instead of appending to them.
  vdb_info_lst_t again{nullptr};
  revision->get_vdb_info(again);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again.front(), list.front());
  // Empties the twin cache and clears its directory before the temporary directory behind it is
  // removed at the end of the test.
  twin_cache.clear(0);
  twin_cache.set_directory(std::string());
}

}  // namespace
}  // namespace server::repository
