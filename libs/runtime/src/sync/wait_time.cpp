/*
 * Provides the time conversions shared by the timed waits, and the thread id used by spinlocks.
 */
#include "runtime/process/sysids.h"
#include "sync/internals.h"

namespace runtime::syncers::detail {

unsigned long thread_id() noexcept { return utilities::sysids::gettid(); }

unsigned wait_milliseconds(const timegap_t& gap) {
  if (gap.is_infinite()) return k_infinite_ms;
  const std::int64_t ms = gap.getround(-3, 0);
  if (ms < 0) return 0;
  // Long gaps saturate to no limit: a gap of 0xFFFFFFFF ms, about 49.7 days, or more is treated as
  // infinite.
  if (ms >= static_cast<std::int64_t>(k_infinite_ms)) return k_infinite_ms;
  return static_cast<unsigned>(ms);
}

bool gap_until(const timestamp_t& deadline, timegap_t& gap) {
  if (deadline.is_infinite()) {
    gap = timegap_t::infinite();
    return true;
  }
  const timestamp_t now = timestamp_t::now();
  // A deadline equal to now still succeeds, with a zero gap.
  if (deadline < now) return false;
  gap = deadline - now;
  return true;
}

timespec monotonic_after(unsigned milliseconds) noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(milliseconds / 1000);
  ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  // Each part is under one second, so one carry suffices: 0.9 s of nanoseconds plus 250 ms gives
  // 1.15 s, stored as one more second and 150000000 ns.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_nsec -= 1000000000L;
    ++ts.tv_sec;
  }
  return ts;
}

}  // namespace runtime::syncers::detail
