#include "runtime/stats/monitoring.h"

#include <chrono>
#include <cstdint>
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

TEST(ExecTime, FormatWritesWallOnlyWhenItDiffers) {
  // No CPU time to speak of: the CPU text alone, unless the thread was held up for a whole
  // millisecond on a busy machine.
  runtime::exec_time_t quick;
  const std::string quick_text = quick.format();
  EXPECT_TRUE(quick_text == "00.000" || quick_text.ends_with("/00.000")) << quick_text;

  runtime::exec_time_t sleeper;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::string text = sleeper.format();
  const auto slash = text.find('/');
  ASSERT_NE(slash, std::string::npos) << text;
  EXPECT_GE(text.substr(0, slash), "00.030");
  EXPECT_EQ(text.substr(slash + 1), "00.000");

  // finalize keeps the first result.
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
