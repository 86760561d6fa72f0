#include "runtime/stats/monitoring.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/time/timers.h"

namespace {

// Burns thread CPU time until the thread clock has moved by `ticks`.
void burn(std::uint64_t ticks) {
  const std::uint64_t until = runtime::timers::thread_cpu() + ticks;
  volatile std::uint64_t sink = 0;
  while (runtime::timers::thread_cpu() < until) sink = sink + 1;
}

TEST(StatScope, CountsOnlyWhenForced) {
  runtime::atomic::value64u_t time;
  {
    runtime::monitoring::stat scope(&time, false);
    burn(200000);
  }
  EXPECT_EQ(time, 0u);
  {
    runtime::monitoring::stat scope(&time, true);
    burn(200000);
  }
  EXPECT_GE(time, 200000u);
  const std::uint64_t after = time;
  {
    // A scope that used no measurable CPU time adds nothing or next to nothing, never a wrap.
    runtime::monitoring::stat scope(&time, true);
  }
  EXPECT_LT(time - after, 100000u);
}

constexpr std::uint64_t k_ms_ticks = 100000;

// Milliseconds of an elapsed-time text under a minute ("SS.mmm"); -1 for any other text.
long ms_of(const std::string& text) {
  unsigned seconds = 0, ms = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%2u.%3u%n", &seconds, &ms, &used) != 2 || used != 6 || text.size() != 6) return -1;
  return static_cast<long>(seconds) * 1000 + ms;
}

// The thread's CPU clock and the wall clock read around a measurement bound each part of its
// text: a part is never more than its clock moved by, and the wall part comes only when it is
// neither 0 ms nor the CPU part.
TEST(ExecTime, FormatWritesWallOnlyWhenItDiffers) {
  struct reading {
    std::string wall, cpu;
    std::uint64_t wall_moved, cpu_moved;
  };
  const auto measure = [](std::chrono::milliseconds pause) {
    const std::uint64_t wall_before = runtime::timers::system(), cpu_before = runtime::timers::thread_cpu();
    runtime::exec_time_t measured;
    std::this_thread::sleep_for(pause);
    const std::string text = measured.format();
    reading r{{}, text, runtime::timers::system() - wall_before, runtime::timers::thread_cpu() - cpu_before};
    if (const auto slash = text.find('/'); slash != std::string::npos) {
      r.wall = text.substr(0, slash);
      r.cpu = text.substr(slash + 1);
    }
    EXPECT_GE(ms_of(r.cpu), 0) << text;
    EXPECT_LE(static_cast<std::uint64_t>(ms_of(r.cpu)), r.cpu_moved / k_ms_ticks) << text;
    if (!r.wall.empty()) {
      EXPECT_GE(ms_of(r.wall), 1) << text;
      EXPECT_LE(static_cast<std::uint64_t>(ms_of(r.wall)), r.wall_moved / k_ms_ticks) << text;
      EXPECT_NE(r.wall, r.cpu);
    }
    return r;
  };

  // Nothing to measure: the CPU text alone, unless the thread was held up for a millisecond.
  const reading quick = measure(std::chrono::milliseconds(0));
  if (quick.wall_moved < k_ms_ticks) {
    EXPECT_EQ(quick.wall, "") << quick.cpu;
  }

  // A sleeping thread: the wall time, then a CPU time far below it (small, not always 0).
  runtime::exec_time_t sleeper;
  const reading slept = measure(std::chrono::milliseconds(30));
  ASSERT_NE(slept.wall, "") << slept.cpu;
  EXPECT_GE(ms_of(slept.wall), 30);
  EXPECT_LT(ms_of(slept.cpu) * 2, ms_of(slept.wall)) << slept.wall << "/" << slept.cpu;

  // finalize keeps the first result.
  const std::string text = sleeper.format();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sleeper.finalize();
  EXPECT_EQ(sleeper.format(), text);
}

TEST(MemoryStat, ReadsThePhysicalMemory) {
  runtime::memory_stat(nullptr, nullptr);
  std::uint64_t total = 0, available = 0;
  runtime::memory_stat(&total, &available);
  EXPECT_GT(total, 0u);
  EXPECT_GT(available, 0u);
  EXPECT_LE(available, total);
  std::uint64_t only_total = 0;
  runtime::memory_stat(&only_total, nullptr);
  EXPECT_EQ(only_total, total);
}

}  // namespace
