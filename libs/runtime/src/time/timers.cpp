/*
 * Reads POSIX clocks through clock_gettime. Wall time is returned as 10-nanosecond ticks from
 * 0001-01-01, the monotonic clock in plain nanoseconds, and thread and process CPU time as ticks.
 * init_steady_clock records whether the monotonic clock answers, and steady() gives 0 when it did
 * not.
 */
#include <time.h>

#include <cstdint>

#include "runtime/time/timers.h"
#include "time/clock_setup.h"

namespace runtime {
namespace time_detail {

namespace {
// Linux always has CLOCK_MONOTONIC; the load-time probe only confirms it.
bool steady_available = true;
}  // namespace

// Stores whether CLOCK_MONOTONIC can be read; steady() returns 0 while this is false.
void init_steady_clock() noexcept {
  timespec ts;
  steady_available = clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
}

}  // namespace time_detail

namespace timers {
namespace {

// Ticks from 0001-01-01 to 1970-01-01 (719162 days).
constexpr std::uint64_t k_unix_epoch_ticks = 62135596800ull * 100000000ull;

std::uint64_t cpu_ticks(clockid_t clock) noexcept {
  timespec ts;
  if (clock_gettime(clock, &ts) != 0) return 0;
  // A failed read yields 0. Nanoseconds are divided by 10 to match the 10 ns tick.
  return static_cast<std::uint64_t>(ts.tv_sec) * 100000000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 10;
}

}  // namespace

std::uint64_t system() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The ticks up to the Unix epoch are added, so the result counts from the same origin that
  // timestamp_t::now uses.
  return k_unix_epoch_ticks + static_cast<std::uint64_t>(static_cast<std::int64_t>(ts.tv_sec) * 100000000) +
         static_cast<std::uint64_t>(ts.tv_nsec) / 10;
}

std::uint64_t steady() noexcept {
  if (!time_detail::steady_available) return 0;
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  // Unlike the other readers, this returns whole nanoseconds rather than 10 ns ticks.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t thread_cpu() noexcept { return cpu_ticks(CLOCK_THREAD_CPUTIME_ID); }

std::uint64_t process_cpu() noexcept { return cpu_ticks(CLOCK_PROCESS_CPUTIME_ID); }

}  // namespace timers
}  // namespace runtime
