// The replaceable clock of the archive file system, for tests that need the minute between
// change checks or a time to live to pass.
#pragma once

#include <cstdint>

namespace runtime::kstar::fs::seams {

// The current time as timestamp ticks (runtime::timers::system).
using clock_fn = std::uint64_t (*)() noexcept;

// Installs `fn` (null restores the system clock) and returns the one installed before.
clock_fn set_clock(clock_fn fn) noexcept;
// The time by the clock in use.
std::uint64_t now() noexcept;

}  // namespace runtime::kstar::fs::seams
