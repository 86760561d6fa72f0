// The statistics counters of the locks and the report that writes them to the log.
#pragma once

#include "runtime/stats/atomic.h"

namespace runtime::syncers {

namespace detail {

#define KST_SYNC_COUNTERS(type)                                                         \
  namespace type {                                                                      \
  extern runtime::atomic::value64u_t ctor, dtor, take, tried, free;                     \
  }

KST_SYNC_COUNTERS(mutex)
KST_SYNC_COUNTERS(rmutex)
KST_SYNC_COUNTERS(spinlock)
KST_SYNC_COUNTERS(condvar)
KST_SYNC_COUNTERS(event)
KST_SYNC_COUNTERS(semaphore)
#undef KST_SYNC_COUNTERS

namespace rwlock {
extern runtime::atomic::value64u_t ctor, dtor, stake, xtake, stried, xtried, free;
}

}  // namespace detail

// Logs the lock counters at NOTICE of the Runtime subsystem (nothing when that is not logged).
void log_syncers_stat();

}  // namespace runtime::syncers
