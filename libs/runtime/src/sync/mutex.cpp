/*
 * Implements the non-recursive mutex_record shared by mutex, rmutex and the spinlock fallback,
 * along with the two lock classes built on it. Every lock goes through record_xlock,
 * record_try_xlock or record_unlock. These track the holder's pthread_self() in owner, so a second
 * lock by the holder, or an unlock by anyone else, raises mutex_exception instead of deadlocking
 * or releasing another thread's lock. The counter_set passed in decides which statistics each call
 * updates.
 */
#include "runtime/sync/mutex.h"

#include <new>

#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "sync/internals.h"

namespace runtime::syncers {

using exceptions_namespace::mutex_exception;

int mutex::type = 0;
const char* mutex::type_name = "std::mutex";

mutex_record* create_mutex_record() {
  mutex_record* record = new (std::nothrow) mutex_record;
  // Allocation failure is reported with the same exception as a failed init rather than
  // std::bad_alloc.
  if (record == nullptr) mutex_exception::raise("unable to initialize critical section");
  if (pthread_mutex_init(&record->handle, nullptr) != 0) {
    delete record;
    mutex_exception::raise("unable to initialize critical section");
  }
  return record;
}

void destroy_mutex_record(mutex_record* record) noexcept {
  if (record == nullptr) return;
  pthread_mutex_destroy(&record->handle);
  delete record;
}

void record_xlock(mutex_record* record, const counter_set& counters) {
  counters.take.add(1);
  const unsigned long me = detail::self();
  // Only this thread ever stores its own identity, so the check needs no ordering.
  if (record->owner.load(std::memory_order_relaxed) == me) {
    mutex_exception::raise("unable to lock critical section recursively");
  }
  // The owner is written only after the lock is held, so a waiting thread never overwrites the
  // current holder's identity.
  pthread_mutex_lock(&record->handle);
  record->owner.store(me, std::memory_order_relaxed);
}

bool record_try_xlock(mutex_record* record, const counter_set& counters) {
  const unsigned long me = detail::self();
  if (record->owner.load(std::memory_order_relaxed) == me) {
    mutex_exception::raise("unable to try to lock critical section recursively");
  }
  // A busy lock is not an error: the call returns false and counts a failed try.
  if (pthread_mutex_trylock(&record->handle) != 0) {
    counters.tried.add(1);
    return false;
  }
  record->owner.store(me, std::memory_order_relaxed);
  counters.take.add(1);
  return true;
}

void record_unlock(mutex_record* record, const counter_set& counters) {
  counters.free.add(1);
  // Counting happens before the check, so a refused unlock still adds to free.
  if (record->owner.load(std::memory_order_relaxed) != detail::self()) {
    mutex_exception::raise("unable to try to unlock critical section");
  }
  // The owner is cleared before the release, so this store cannot overwrite the identity written
  // by the next holder.
  record->owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&record->handle);
}

// Only counted mutexes add to the ctor and dtor statistics; lock operations always update the
// mutex counters.
mutex::mutex(bool counted) : record_(create_mutex_record()), counted_(counted) {
  if (counted_) detail::mutex::ctor.add(1);
}

mutex::~mutex() {
  if (counted_) detail::mutex::dtor.add(1);
  destroy_mutex_record(record_);
}

void mutex::xlock() { record_xlock(record_, k_mutex_counters); }

bool mutex::try_xlock() { return record_try_xlock(record_, k_mutex_counters); }

void mutex::unlock() { record_unlock(record_, k_mutex_counters); }

// rmutex uses the same record and checks, so its holder's second lock is refused as well; it
// differs only in updating the rmutex counters.
rmutex::rmutex() : record_(create_mutex_record()) { detail::rmutex::ctor.add(1); }

rmutex::~rmutex() {
  detail::rmutex::dtor.add(1);
  destroy_mutex_record(record_);
}

void rmutex::xlock() { record_xlock(record_, k_rmutex_counters); }

bool rmutex::try_xlock() { return record_try_xlock(record_, k_rmutex_counters); }

void rmutex::unlock() { record_unlock(record_, k_rmutex_counters); }

}  // namespace runtime::syncers
