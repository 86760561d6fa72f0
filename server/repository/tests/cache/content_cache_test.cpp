#include "server/repository/cache/content_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "network/requests/request_queue.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/hash/digest.h"
#include "runtime/time/timestamp.h"
#include "server/repository/entries/entry.h"
#include "server/repository/errors/exceptions.h"
#include "temp_dir.h"

namespace server::repository {
namespace {

sh_entry_t listed(const std::string& name, std::uint32_t size, const std::string& md5) {
  return std::make_shared<entry_t>(runtime::sh_string_t(), std::string(name), std::string(md5), size, false, entry_t::act_none);
}

// Live entries of each content this test made (md5 texts of the tests are their own).
std::map<std::string, std::uint32_t> refs_of(const std::string& md5_prefix) {
  std::map<std::string, std::uint32_t> out;
  repo_cache->cache_enum([&](const std::string& md5, std::uint32_t size, bool, std::uint32_t refs, std::uint64_t,
                             const runtime::sh_string_t&, const runtime::sh_string_t&) {
    if (md5.compare(0, md5_prefix.size(), md5_prefix) == 0) out[md5 + ":" + std::to_string(size)] = refs;
  });
  return out;
}

// The location and name a record reports, by its digest text and size ("-" for none).
std::string origin_of(const std::string& md5, std::uint32_t size) {
  std::string out = "-";
  repo_cache->cache_enum([&](const std::string& m, std::uint32_t s, bool, std::uint32_t, std::uint64_t,
                             const runtime::sh_string_t& root, const runtime::sh_string_t& name) {
    if (m == md5 && s == size) out = (root ? *root + "/" : std::string()) + *name;
  });
  return out;
}

TEST(ContentCache, EntriesOfOneContentShareARecord) {
  const std::string md5 = "cc01aaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  auto first = std::make_shared<entry_t>(runtime::sh_string_t(std::string("/r1")), std::string("10-kstbases/a.dat"),
                                         std::string(md5), 5, false, entry_t::act_none);
  auto second = listed("20-kstagent/b.dat", 5, md5);
  auto other_size = listed("c.dat", 6, md5);
  EXPECT_EQ(refs_of("cc01"), (std::map<std::string, std::uint32_t>{{md5 + ":5", 2}, {md5 + ":6", 1}}));

  // The record reports the location and name of the entry that made it, wherever it moved.
  EXPECT_EQ(origin_of(md5, 5), "/r1/10-kstbases/a.dat");
  EXPECT_FALSE(repo_cache->is_cached(*first));
  first->set_root(runtime::sh_string_t(std::string("/r2")));
  EXPECT_EQ(origin_of(md5, 5), "/r2/10-kstbases/a.dat");

  first.reset();
  EXPECT_EQ(refs_of("cc01"), (std::map<std::string, std::uint32_t>{{md5 + ":5", 1}, {md5 + ":6", 1}}));
  // The entry that made the record is gone: the record keeps its location and name all the same.
  EXPECT_EQ(origin_of(md5, 5), "/r2/10-kstbases/a.dat");
  second.reset();
  other_size.reset();
  EXPECT_TRUE(refs_of("cc01").empty());
}

// Records are listed by size, then digest text byte by byte, however they are kept.
TEST(ContentCache, RecordsAreListedInOrder) {
  std::vector<sh_entry_t> entries;
  for (int k = 0; k < 300; ++k) {
    const std::string md5 = "cc03" + std::string(26, k % 2 ? 'b' : 'B') + std::to_string(10 + k % 90);
    entries.push_back(listed("f" + std::to_string(k), static_cast<std::uint32_t>(k % 7), md5));
  }
  std::vector<std::pair<std::uint32_t, std::string>> order;
  repo_cache->cache_enum([&](const std::string& md5, std::uint32_t size, bool, std::uint32_t, std::uint64_t,
                             const runtime::sh_string_t&, const runtime::sh_string_t&) {
    if (md5.compare(0, 4, "cc03") == 0) order.emplace_back(size, md5);
  });
  EXPECT_EQ(order.size(), 300u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // The function may drop records while they are listed.
  std::size_t seen = 0;
  repo_cache->cache_enum([&](const std::string& md5, std::uint32_t, bool, std::uint32_t, std::uint64_t,
                             const runtime::sh_string_t&, const runtime::sh_string_t&) {
    if (md5.compare(0, 4, "cc03") != 0) return;
    ++seen;
    entries.clear();
  });
  EXPECT_EQ(seen, 1u);
}

TEST(ContentCache, Statistics) {
  internals::repo_cache::stat_t stat;
  stat.rsize = 1000;
  stat.vsize = 3500;
  stat.calls = 7;
  stat.hits = 5;
  stat.calculate_statistics();
  EXPECT_EQ(stat.saved, 250u);
  EXPECT_EQ(stat.msaved, 250u);
  EXPECT_EQ(stat.mrsize, 1000u);
  EXPECT_EQ(stat.mvsize, 3500u);
  stat.vsize = 1000;
  stat.calculate_statistics();
  EXPECT_EQ(stat.saved, 0u);
  EXPECT_EQ(stat.msaved, 250u);  // the highest stays
  stat.rsize = 0;
  stat.calculate_statistics();
  EXPECT_EQ(stat.saved, 0u);
  EXPECT_EQ(stat.statistics(),
            "hits: 5, calls: 7, vsize: 1000B, rsize: 0B, mvsize: 3.4KB, mrsize: 1000B, saved: 0%, msaved: 250%");
}

// Eight threads take and drop entries of the same few contents at once; no count is lost.
TEST(ContentCache, ConcurrentEntriesLoseNoCount) {
  constexpr int k_threads = 8;
  constexpr int k_rounds = 2000;
  constexpr int k_contents = 5;
  auto md5_of = [](int content) { return "cc02" + std::string(27, 'b') + std::to_string(content); };
  std::vector<std::vector<sh_entry_t>> kept(k_threads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < k_rounds; ++round) {
        const int content = (round + t) % k_contents;
        auto entry = listed("f" + std::to_string(round), 100, md5_of(content));
        if (round % 4 == 0) kept[t].push_back(std::move(entry));  // the rest are dropped at once
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();

  std::map<std::string, std::uint32_t> expected;
  for (const auto& entries : kept) {
    for (const sh_entry_t& e : entries) expected[e->md5() + ":100"] += 1;
  }
  EXPECT_EQ(refs_of("cc02"), expected);
  kept.clear();
  EXPECT_TRUE(refs_of("cc02").empty());
}

// A file of a revision directory and its entry (made from disk, as revisions make them).
struct on_disk_t {
  on_disk_t(const kst_testing::temp_dir_t& dir, const std::string& name, const std::string& content) {
    kst_testing::write_file(dir / name, content);
    entry = std::make_shared<entry_t>(runtime::sh_string_t(dir.path()),
                                      runtime::file_t(runtime::lstr_t(dir / name)), std::string(name));
  }
  sh_entry_t entry;
};

std::string bytes_of(const network::sh_request_queue& queue) {
  std::string out;
  queue->copy(out);
  return out;
}

internals::repo_cache::stat_t stat_now() {
  internals::repo_cache::stat_t stat;
  repo_cache->get_stat(stat);
  return stat;
}

TEST(ContentCache, OneLoadedCopyServesEveryRequest) {
  kst_testing::temp_dir_t dir;
  const on_disk_t a(dir, "a.bin", "0123456789");
  const on_disk_t twin(dir, "twin.bin", "0123456789");  // same content, another file
  EXPECT_FALSE(repo_cache->is_cached(*a.entry));
  // The counters of calls and hits are the process's: what earlier tests counted stays.
  const auto before = stat_now();
  {
    const network::sh_request_queue first = a.entry->get_file(0);
    const network::sh_request_queue second = twin.entry->get_file(4);
    EXPECT_EQ(bytes_of(first), "0123456789");
    EXPECT_EQ(bytes_of(second), "456789");
    EXPECT_TRUE(repo_cache->is_cached(*twin.entry));
    const auto stat = stat_now();
    EXPECT_EQ(stat.rsize, 10u);
    EXPECT_EQ(stat.vsize, 10u + 10u + 6u);
    EXPECT_EQ(stat.saved, 160u);
    EXPECT_EQ(stat.calls - before.calls, 2u);
    EXPECT_EQ(stat.hits - before.hits, 2u);
    // Sending: no clearing drops it.
    repo_cache->clear_cached_data(runtime::timestamp_t::infinite());
    EXPECT_TRUE(repo_cache->is_cached(*a.entry));
  }
  EXPECT_EQ(stat_now().vsize, 10u);
  // An offset at the end gives nothing; the content stays loaded.
  EXPECT_EQ(repo_cache->get_file(*a.entry, 10, "a.bin", dir.path()), nullptr);
  // A finite limit keeps what was used since; the infinite one drops what nobody sends.
  repo_cache->clear_cached_data(runtime::timestamp_t::now() - runtime::timegap_t(90, 0));
  EXPECT_TRUE(repo_cache->is_cached(*a.entry));
  repo_cache->keep_cached_data();
  repo_cache->clear_cached_data(runtime::timestamp_t::now() + runtime::timegap_t(3600, 0));
  EXPECT_TRUE(repo_cache->is_cached(*a.entry));
  repo_cache->clear_cached_data(runtime::timestamp_t::infinite());
  EXPECT_FALSE(repo_cache->is_cached(*a.entry));
  EXPECT_EQ(stat_now().rsize, 0u);
  // Dropped contents load again.
  EXPECT_EQ(bytes_of(a.entry->get_file(9)), "9");
}

TEST(ContentCache, RequestsOutliveTheirRecordAndTheCacheNeverServesAChangedFile) {
  kst_testing::temp_dir_t dir;
  network::sh_request_queue kept;
  {
    const on_disk_t a(dir, "a.bin", "content");
    kept = a.entry->get_file(0);
  }
  // The record went with its last entry; the request still has its bytes.
  EXPECT_EQ(bytes_of(kept), "content");
  kept.reset();
  EXPECT_EQ(stat_now().rsize, 0u);
  EXPECT_EQ(stat_now().vsize, 0u);

  const on_disk_t empty(dir, "empty", "");
  EXPECT_EQ(bytes_of(empty.entry->get_file(0)), "");

  const on_disk_t changed(dir, "changed", "before");
  kst_testing::write_file(dir / "changed", "after!");
  try {
    changed.entry->get_file(0);
    ADD_FAILURE();
  } catch (const exceptions_namespace::repository_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()), "file \"" + dir / "changed" + "\" has been modified in repository by someone, " +
                                         "expected hash: " + changed.entry->md5() + ", actual hash: " +
                                         "96a6cfe050c4063265b7b2e3b87b97b5");
  }
  kst_testing::write_file(dir / "changed", "longer now");
  EXPECT_THROW(changed.entry->get_file(0), exceptions_namespace::repository_exception::shell);
  EXPECT_FALSE(repo_cache->is_cached(*changed.entry));

  runtime::file::remove(dir / "changed", false);
  try {
    changed.entry->get_file(0);
    ADD_FAILURE();
  } catch (const exceptions_namespace::io_error_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()), "file \"" + dir / "changed" + "\" has been unexpectedly removed from repository");
  }
  EXPECT_THROW(listed("no/location", 1, "cc03")->get_file(0), exceptions_namespace::BUG_exception::shell);

  // Forgetting every record while a request still sends: the statistics start again from 0 and
  // stay there when the request goes.
  const on_disk_t sent(dir, "sent", "12345");
  network::sh_request_queue sending = sent.entry->get_file(0);
  repo_cache->clear_all();
  EXPECT_EQ(stat_now().rsize, 0u);
  sending.reset();
  EXPECT_EQ(stat_now().rsize, 0u);
  EXPECT_EQ(stat_now().vsize, 0u);
  EXPECT_THROW(empty.entry->get_file(0), exceptions_namespace::repository_exception::shell);
}

}  // namespace
}  // namespace server::repository
