/*
 * Implements an event as a flag guarded by a pthread mutex and announced through a condition
 * variable. A manual-reset event stays signalled until reset, and each signal wakes every waiter.
 * An auto-reset event wakes one waiter, and whichever wait sees the flag clears it. All waits
 * check and consume the flag while holding the lock. The timed forms convert their timeout to a
 * CLOCK_MONOTONIC deadline, so wall-clock changes neither stretch nor cut them.
 */
#include "runtime/sync/event.h"

#include <pthread.h>

#include <cerrno>

#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "runtime/text/format.h"
#include "sync/internals.h"

namespace runtime::syncers {

using exceptions_namespace::event_exception;

namespace {

// pthread functions return their error code rather than setting errno, so the code is stored into
// errno before the message is built.
[[noreturn]] void raise_failure(int code, const char* format) {
  errno = code;
  event_exception::raise("%s", sys::last_error_msg(format).c_str());
}

}  // namespace

struct event_record {
  pthread_mutex_t lock;
  pthread_cond_t changed;
  bool signalled;
  bool manual;
};

// Each init step runs only if the previous one succeeded; on failure only the parts already set up
// are destroyed, then the record is freed and the error raised.
event::event(bool initially_signalled, bool manual_reset) : record_(new event_record{{}, {}, initially_signalled, manual_reset}) {
  pthread_condattr_t attributes;
  int rc = pthread_condattr_init(&attributes);
  // The condition variable measures timed waits on the monotonic clock, matching the deadlines
  // from detail::monotonic_after.
  if (rc == 0) rc = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(&record_->changed, &attributes);
  pthread_condattr_destroy(&attributes);
  if (rc == 0) {
    rc = pthread_mutex_init(&record_->lock, nullptr);
    if (rc != 0) pthread_cond_destroy(&record_->changed);
  }
  if (rc != 0) {
    delete record_;
    raise_failure(rc, "unable to create event because of %s");
  }
  detail::event::ctor.add(1);
}

event::~event() {
  detail::event::dtor.add(1);
  pthread_cond_destroy(&record_->changed);
  pthread_mutex_destroy(&record_->lock);
  delete record_;
}

void event::signal() {
  detail::event::free.add(1);
  pthread_mutex_lock(&record_->lock);
  record_->signalled = true;
  // Broadcast for manual reset so every waiter sees the flag; a single wake for auto reset, since
  // only one waiter can consume it.
  const int rc = record_->manual ? pthread_cond_broadcast(&record_->changed) : pthread_cond_signal(&record_->changed);
  pthread_mutex_unlock(&record_->lock);
  if (rc != 0) raise_failure(rc, "unable to signal to event because of %s");
}

void event::reset() {
  pthread_mutex_lock(&record_->lock);
  record_->signalled = false;
  pthread_mutex_unlock(&record_->lock);
}

void event::wait() {
  detail::event::take.add(1);
  pthread_mutex_lock(&record_->lock);
  int rc = 0;
  while (!record_->signalled && rc == 0) rc = pthread_cond_wait(&record_->changed, &record_->lock);
  // The loop above guards against spurious wakeups; an auto-reset event is consumed by the waiter
  // that leaves it.
  if (rc == 0 && !record_->manual) record_->signalled = false;
  pthread_mutex_unlock(&record_->lock);
  if (rc != 0) raise_failure(rc, "unable to wait event because of %s");
}

bool event::timed_wait(unsigned milliseconds) {
  pthread_mutex_lock(&record_->lock);
  int rc = 0;
  if (milliseconds == detail::k_infinite_ms) {
    while (!record_->signalled && rc == 0) rc = pthread_cond_wait(&record_->changed, &record_->lock);
  } else {
    // The deadline is fixed once, so spurious wakeups do not extend the wait.
    const timespec deadline = detail::monotonic_after(milliseconds);
    while (!record_->signalled && rc == 0) rc = pthread_cond_timedwait(&record_->changed, &record_->lock, &deadline);
  }
  // The flag decides the result, so a signal arriving just as the timeout expires still counts as
  // success.
  const bool got = record_->signalled;
  if (got && !record_->manual) record_->signalled = false;
  pthread_mutex_unlock(&record_->lock);
  // ETIMEDOUT is the ordinary timeout result and returns false instead of raising; any error is
  // ignored once the flag was received.
  if (!got && rc != 0 && rc != ETIMEDOUT) raise_failure(rc, "unable to wait event because of %s");
  (got ? detail::event::take : detail::event::tried).add(1);
  return got;
}

bool event::wait(const timegap_t& timeout) {
  // An infinite timeout uses the untimed wait, which can only return true.
  if (timeout.is_infinite()) {
    wait();
    return true;
  }
  return timed_wait(detail::wait_milliseconds(timeout));
}

bool event::wait(const timestamp_t& deadline) {
  timegap_t gap;
  // A deadline already passed fails at once without touching the lock and is counted as a failed
  // try.
  if (!detail::gap_until(deadline, gap)) {
    detail::event::tried.add(1);
    return false;
  }
  return wait(gap);
}

bool event::try_wait() {
  pthread_mutex_lock(&record_->lock);
  const bool got = record_->signalled;
  if (got && !record_->manual) record_->signalled = false;
  pthread_mutex_unlock(&record_->lock);
  (got ? detail::event::take : detail::event::tried).add(1);
  return got;
}

}  // namespace runtime::syncers
