#include "server/repository/cache/content_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/repository/entries/entry.h"

namespace server::repository {
namespace {

sh_entry_t listed(const std::string& name, std::uint32_t size, const std::string& md5) {
  return std::make_shared<entry_t>(nullptr, std::string(name), std::string(md5), size, false, entry_t::act_none);
}

// Live entries of each content this test made (md5 texts of the tests are their own).
std::map<std::string, std::uint32_t> refs_of(const std::string& md5_prefix) {
  std::map<std::string, std::uint32_t> out;
  repo_cache->cache_enum([&](const std::string& md5, std::uint32_t size, bool, std::uint32_t refs, std::uint64_t,
                             const sh_string_t&, const sh_string_t&) {
    if (md5.compare(0, md5_prefix.size(), md5_prefix) == 0) out[md5 + ":" + std::to_string(size)] = refs;
  });
  return out;
}

TEST(ContentCache, EntriesOfOneContentShareARecord) {
  const std::string md5 = "cc01aaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  auto first = listed("10-kstbases/a.dat", 5, md5);
  auto second = listed("20-kstagent/b.dat", 5, md5);
  auto other_size = listed("c.dat", 6, md5);
  EXPECT_EQ(refs_of("cc01"), (std::map<std::string, std::uint32_t>{{md5 + ":5", 2}, {md5 + ":6", 1}}));

  // The record keeps the location of the entry that made it.
  repo_cache->cache_enum([&](const std::string& m, std::uint32_t size, bool loaded, std::uint32_t, std::uint64_t,
                             const sh_string_t&, const sh_string_t& name) {
    if (m == md5 && size == 5) {
      EXPECT_EQ(*name, "10-kstbases/a.dat");
      EXPECT_FALSE(loaded);
    }
  });
  EXPECT_FALSE(repo_cache->is_cached(*first));

  first.reset();
  EXPECT_EQ(refs_of("cc01"), (std::map<std::string, std::uint32_t>{{md5 + ":5", 1}, {md5 + ":6", 1}}));
  second.reset();
  other_size.reset();
  EXPECT_TRUE(refs_of("cc01").empty());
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

}  // namespace
}  // namespace server::repository
