/*
 * Lets callers replace the clock: set_clock swaps a function in atomically and returns the old
 * one, and now() falls back to timers::system().
 */
#include "runtime/kstar/seams.h"

#include <atomic>

#include "runtime/time/timers.h"

namespace runtime::kstar::fs::seams {

namespace {
std::atomic<clock_fn> g_clock{nullptr};
}  // namespace

clock_fn set_clock(clock_fn fn) noexcept { return g_clock.exchange(fn); }

std::uint64_t now() noexcept {
  const clock_fn fn = g_clock.load(std::memory_order_relaxed);
  return fn != nullptr ? fn() : timers::system();
}

}  // namespace runtime::kstar::fs::seams
