#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "network/requests/request_cache.h"
#include "requests/request_cache.h"

namespace {

namespace cache = network::impl::request_cache;

struct class_figures {
  std::uint64_t requests = 0;
  std::uint64_t reused = 0;
  std::int64_t entries = 0;
  std::uint64_t freed = 0;
};

// The report as a map from class size to its figures.
std::map<std::uint64_t, class_figures> report() {
  std::map<std::uint64_t, class_figures> figures;
  network::transport::stat::request_queue({[&](const std::uint64_t& size, const std::uint64_t& requests,
                                               const std::uint64_t& reused, const std::int64_t& entries,
                                               const std::uint64_t& freed) {
    figures[size] = {requests, reused, entries, freed};
  }});
  return figures;
}

// The class size that serves `n` bytes, read from the report's change.
std::uint64_t class_size_of(std::size_t n) {
  const auto before = report();
  cache::release(cache::allocate(n));
  for (const auto& [size, f] : report()) {
    const auto old = before.find(size);
    if (old == before.end() || old->second.requests != f.requests) return size;
  }
  return 0;  // served by the heap, not by a class
}

TEST(RequestCache, SizeClasses) {
  const struct {
    std::size_t bytes;
    std::uint64_t class_size;
  } cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 8}, {72, 72}, {73, 76}, {80, 80}, {255, 256}, {256, 256}, {257, 0}};
  for (const auto& c : cases) EXPECT_EQ(class_size_of(c.bytes), c.class_size) << c.bytes << " bytes";
}

TEST(RequestCache, LastReleasedBlockComesBackFirst) {
  void* a = cache::allocate(100);
  void* b = cache::allocate(100);
  std::memset(a, 0xAB, 100);
  std::memset(b, 0xCD, 100);
  const class_figures before = report()[100];
  cache::release(a);
  cache::release(b);
  EXPECT_EQ(report()[100].entries, before.entries + 2);

  EXPECT_EQ(cache::allocate(100), b);
  EXPECT_EQ(cache::allocate(100), a);
  const class_figures after = report()[100];
  EXPECT_EQ(after.requests, before.requests + 2);
  EXPECT_EQ(after.reused, before.reused + 2);
  EXPECT_EQ(after.entries, before.entries);
  cache::release(a);
  cache::release(b);
}

TEST(RequestCache, FullClassSendsBlocksBackToTheHeap) {
  // Hold one block more than the class keeps (the cached ones first), then release them all.
  const class_figures before = report()[212];
  std::vector<void*> blocks(10001 + static_cast<std::size_t>(before.entries));
  for (void*& p : blocks) p = cache::allocate(210);
  for (void* p : blocks) cache::release(p);
  const class_figures full = report()[212];
  EXPECT_EQ(full.entries, 10000);
  EXPECT_EQ(full.freed, before.freed + blocks.size() - 10000);
}

// Only the classes that were asked for are reported: in a new process, exactly those two.
TEST(RequestCache, ReportListsTheClassesInUse) {
  if (!kst_network_testing::in_fresh_process({})) return;
  cache::release(cache::allocate(80));
  cache::release(cache::allocate(70));
  cache::release(cache::allocate(72));
  std::vector<std::uint64_t> sizes;
  for (const auto& [size, f] : report()) sizes.push_back(size);
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{72, 80}));
  EXPECT_EQ(report()[72].requests, 2u);
  EXPECT_EQ(report()[72].reused, 1u);

  network::transport::stat::request_queue_stat empty;
  EXPECT_THROW(network::transport::stat::request_queue(empty), std::bad_function_call);
}

TEST(RequestCache, SwitchedOffUsesTheHeapAlone) {
  if (!kst_network_testing::in_fresh_process({"KSTCSD_NO_REQUEST_CACHE=1"})) return;
  void* a = cache::allocate(40);
  std::memset(a, 1, 40);
  cache::release(a);
  cache::release(cache::allocate(400));
  EXPECT_TRUE(report().empty());
}

// Eight threads allocate, fill, check and release blocks of a few classes, some held across
// many operations. A block handed to two holders at once, a lost list entry or a torn header
// shows as a changed pattern or as figures that do not add up.
TEST(RequestCache, EightThreadsHammeringTheSameClasses) {
  const std::size_t sizes[] = {24, 24, 60, 60, 128, 256};
  constexpr int k_threads = 8;
  constexpr int k_rounds = 60000;
  std::atomic<int> corrupted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t) + 1);
      struct held_block {
        unsigned char* p;
        std::size_t size;
        unsigned char mark;
      };
      std::vector<held_block> held;
      for (int round = 0; round < k_rounds; ++round) {
        if (held.size() < 16 && (held.empty() || random() % 2 == 0)) {
          const std::size_t size = sizes[random() % std::size(sizes)];
          auto* p = static_cast<unsigned char*>(cache::allocate(size));
          const auto mark = static_cast<unsigned char>(random());
          std::memset(p, mark, size);
          held.push_back({p, size, mark});
        } else {
          const std::size_t i = random() % held.size();
          const held_block b = held[i];
          for (std::size_t k = 0; k < b.size; ++k) {
            if (b.p[k] != b.mark) {
              ++corrupted;
              break;
            }
          }
          cache::release(b.p);
          held[i] = held.back();
          held.pop_back();
        }
      }
      for (const held_block& b : held) cache::release(b.p);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(corrupted.load(), 0);
  // With every block released, each block the heap gave is cached or was freed again.
  for (const std::size_t size : {24u, 60u, 128u, 256u}) {
    const class_figures f = report()[size];
    EXPECT_EQ(static_cast<std::uint64_t>(f.entries) + f.freed, f.requests - f.reused) << size;
  }
}

}  // namespace
