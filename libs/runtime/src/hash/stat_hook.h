// STATISTICS HOOK: stands in for the runtime's statistics counters and timing switch until
// they exist. Replace `counter_t` by runtime::atomic::value64u_t, `enabled()` by
// runtime::monitoring::stat's switch and `thread_cpu()` by runtime::timers::thread_cpu.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace runtime::stat_hook {

using counter_t = std::atomic<std::uint64_t>;

// Statistics timing is off in this system; nothing switches it on.
inline bool enabled() { return false; }

// Thread CPU time in 10-ns ticks.
inline std::uint64_t thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec) / 10u;
}

// The calls, size and time counters of one operation.
struct operation_t {
  counter_t calls{0};
  counter_t size{0};
  counter_t time{0};
};

// Adds the thread CPU time of a scope to a time counter when statistics are on.
class cpu_scope {
 public:
  explicit cpu_scope(counter_t& time) : time_(enabled() ? &time : nullptr), start_(time_ ? thread_cpu() : 0) {}
  ~cpu_scope() {
    if (time_ == nullptr) return;
    const std::uint64_t now = thread_cpu();
    if (now > start_) *time_ += now - start_;
  }
  cpu_scope(const cpu_scope&) = delete;
  cpu_scope& operator=(const cpu_scope&) = delete;

 private:
  counter_t* time_;
  std::uint64_t start_;
};

// Counts one call of an operation with its input size, and measures its CPU time, when
// statistics are on.
class operation_scope {
 public:
  operation_scope(operation_t& op, std::uint64_t size) : time_(op.time) {
    if (!enabled()) return;
    ++op.calls;
    op.size += size;
  }

 private:
  cpu_scope time_;
};

}  // namespace runtime::stat_hook
