// Library-internal pieces shared by the locks: the record of an exclusive lock, the thread
// identity used for owner checks, and the conversion of waits into milliseconds.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "runtime/stats/atomic.h"
#include "runtime/time/timegap.h"
#include "runtime/time/timestamp.h"

namespace runtime::syncers {

// One set of counters of a lock type.
struct counter_set {
  atomic::value64u_t& ctor;
  atomic::value64u_t& dtor;
  atomic::value64u_t& take;
  atomic::value64u_t& tried;
  atomic::value64u_t& free;
};

extern const counter_set k_mutex_counters;
extern const counter_set k_rmutex_counters;

// A non-recursive lock with its holder: the holder's relock and anybody else's unlock are
// refused.
struct mutex_record {
  pthread_mutex_t handle;
  // pthread_self() of the holder, 0 when free; written only by the holder.
  std::atomic<unsigned long> owner{0};
};

// Raise mutex_exception "unable to initialize critical section" on failure.
mutex_record* create_mutex_record();
void destroy_mutex_record(mutex_record* record) noexcept;
void record_xlock(mutex_record* record, const counter_set& counters);
bool record_try_xlock(mutex_record* record, const counter_set& counters);
void record_unlock(mutex_record* record, const counter_set& counters);

namespace detail {

inline unsigned long self() noexcept { return static_cast<unsigned long>(pthread_self()); }

// The kernel's identifier of the calling thread (never 0), cached per thread.
unsigned long thread_id() noexcept;

// A wait of this many milliseconds has no limit.
inline constexpr unsigned k_infinite_ms = 0xFFFFFFFFu;

// Milliseconds of a timed wait: getround(-3, 0) of the gap, a negative result giving 0 and
// a result of 0xFFFFFFFF or more no limit.
unsigned wait_milliseconds(const timegap_t& gap);

// The gap to a deadline; false when the deadline has already passed.
bool gap_until(const timestamp_t& deadline, timegap_t& gap);

// The monotonic time `milliseconds` from now, for the clock-based waits.
timespec monotonic_after(unsigned milliseconds) noexcept;

}  // namespace detail
}  // namespace runtime::syncers
