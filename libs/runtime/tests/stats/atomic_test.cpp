/*
 * Checks the 64- and 32-bit atomic counters: add returns the value held before, ++ and += return
 * the new value and wrap to zero past the maximum, and increments from several threads all land.
 */
#include "runtime/stats/atomic.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

runtime::atomic::value64u_t g_counter;  // static storage: zero before any code runs

TEST(Counters, AddIncrementAndPlusEqual) {
  runtime::atomic::value64u_t c(7);
  EXPECT_EQ(c.add(5), 7u);
  EXPECT_EQ(c, 12u);
  EXPECT_EQ(++c, 13u);
  EXPECT_EQ(c += 2, 15u);
  EXPECT_EQ(c.get(), 15u);

  runtime::atomic::value64u_t top(UINT64_MAX);
  EXPECT_EQ(++top, 0u);
  EXPECT_EQ(top, 0u);

  runtime::atomic::value32u_t small(UINT32_MAX);
  EXPECT_EQ(++small, 0u);
}

TEST(Counters, NoIncrementIsLostAcrossThreads) {
  const std::uint64_t before = g_counter;
  constexpr int k_threads = 8;
  constexpr int k_rounds = 100000;
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < k_rounds; ++i) {
        ++g_counter;
        g_counter.add(2);
      }
    });
  }
  for (auto& t : threads) t.join();
  // g_counter is shared and never reset, so only the growth is compared. Each of the 8 threads
  // adds 3 per round for 100000 rounds, which is 2400000 in all.
  EXPECT_EQ(g_counter - before, 3u * k_threads * k_rounds);
}

}  // namespace
