// The clocks: wall clock as timestamp ticks, a monotonic clock, thread and process CPU time.
#pragma once

#include <cstdint>

namespace runtime {

namespace timers {
// Current UTC time as timestamp ticks.
std::uint64_t system() noexcept;
// Monotonic time in nanoseconds; 0 when the system has no monotonic counter.
std::uint64_t steady() noexcept;
// CPU time (kernel and user) of the calling thread / of the process, in ticks; 0 when unreadable.
std::uint64_t thread_cpu() noexcept;
std::uint64_t process_cpu() noexcept;
}  // namespace timers

}  // namespace runtime
