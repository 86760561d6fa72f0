/*
 * Keeps process-wide atomic statistics for every synchronisation type and writes them to the log
 * on request. Each lock type gets five counters in its own namespace: ctor, dtor, take, tried and
 * free. The r/w lock instead splits take and tried into shared and exclusive ones. The lock
 * implementations bump these counters directly or, for the two mutex types, through a counter_set
 * of references. log_syncers_stat derives the current figures as differences of running totals.
 */
#include "runtime/sync/counters.h"

#include <string>

#include "runtime/logging/log.h"
#include "runtime/text/number.h"
#include "sync/internals.h"

namespace runtime::syncers {

namespace detail {

// Expands to a namespace of five counters named after the given type, so mutex gives
// detail::mutex::take and the rest.
#define KST_SYNC_COUNTERS(type)                                \
  namespace type {                                             \
  runtime::atomic::value64u_t ctor, dtor, take, tried, free;   \
  }

KST_SYNC_COUNTERS(mutex)
KST_SYNC_COUNTERS(rmutex)
KST_SYNC_COUNTERS(spinlock)
KST_SYNC_COUNTERS(condvar)
KST_SYNC_COUNTERS(event)
KST_SYNC_COUNTERS(semaphore)
#undef KST_SYNC_COUNTERS

namespace rwlock {
runtime::atomic::value64u_t ctor, dtor, stake, xtake, stried, xtried, free;
}

}  // namespace detail

// constinit makes these bundles of references ready during static initialisation, so lock code
// running in other static constructors can already pass them to the shared mutex_record functions.
constinit const counter_set k_mutex_counters{detail::mutex::ctor, detail::mutex::dtor, detail::mutex::take,
                                             detail::mutex::tried, detail::mutex::free};
constinit const counter_set k_rmutex_counters{detail::rmutex::ctor, detail::rmutex::dtor, detail::rmutex::take,
                                              detail::rmutex::tried, detail::rmutex::free};

namespace {

// Formats one counter in decimal for the %s fields of the log lines.
std::string dec(std::uint64_t value) {
  std::string s;
  add_number_to_string(static_cast<unsigned long long>(value), s);
  return s;
}

}  // namespace

void log_syncers_stat() {
  const unsigned code = logging::is_logged(logging::SS_CORE, logging::msgclass::NOTICE);
  // Nothing is read or formatted when notices of the core subsystem are off.
  if (code == 0) return;
  using namespace detail;
  // Existing objects are ctor minus dtor, and held locks are take minus free; for example, 10
  // takes and 7 frees report 3 locked now.
  logging::log(0, code, "Spinlock: %s total, %s locks, %s tries; %s existing, %s locked now",
               dec(spinlock::ctor).c_str(), dec(spinlock::take).c_str(), dec(spinlock::tried).c_str(),
               dec(spinlock::ctor - spinlock::dtor).c_str(), dec(spinlock::take - spinlock::free).c_str());
  logging::log(0, code, "Mutex: %s total, %s locks, %s tries; %s existing, %s locked now", dec(mutex::ctor).c_str(),
               dec(mutex::take).c_str(), dec(mutex::tried).c_str(), dec(mutex::ctor - mutex::dtor).c_str(),
               dec(mutex::take - mutex::free).c_str());
  // For condvars, events and semaphores the free counter holds signals or posts and take holds
  // waits, so no held count is printed for them.
  logging::log(0, code, "Condvar: %s existing; %s total, %s signals, %s waits, %s tries",
               dec(condvar::ctor - condvar::dtor).c_str(), dec(condvar::ctor).c_str(), dec(condvar::free).c_str(),
               dec(condvar::take).c_str(), dec(condvar::tried).c_str());
  logging::log(0, code, "Event: %s existing; %s total, %s signals, %s waits, %s tries",
               dec(event::ctor - event::dtor).c_str(), dec(event::ctor).c_str(), dec(event::free).c_str(),
               dec(event::take).c_str(), dec(event::tried).c_str());
  logging::log(0, code, "Semaphore: %s existing; %s total, %s posts, %s waits, %s tries",
               dec(semaphore::ctor - semaphore::dtor).c_str(), dec(semaphore::ctor).c_str(),
               dec(semaphore::free).c_str(), dec(semaphore::take).c_str(), dec(semaphore::tried).c_str());
  logging::log(0, code, "R/W Lock: %s existing; %s total, %s signals, %s s-waits, %s x-waits, %s s-tries, %s x-tries",
               dec(rwlock::ctor - rwlock::dtor).c_str(), dec(rwlock::ctor).c_str(), dec(rwlock::free).c_str(),
               dec(rwlock::stake).c_str(), dec(rwlock::xtake).c_str(), dec(rwlock::stried).c_str(),
               dec(rwlock::xtried).c_str());
}

}  // namespace runtime::syncers
