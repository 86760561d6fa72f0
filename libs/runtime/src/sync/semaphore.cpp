/*
 * Wraps a POSIX unnamed semaphore that is shared only among the threads of this process. post adds
 * one to the count, and the waits take one, blocking while it is zero. The untimed, timed,
 * deadline and non-blocking forms share the same take and tried statistics. sem_* calls report
 * errors through errno, which raise_failure turns into the exception message.
 */
#include "runtime/sync/semaphore.h"

#include <semaphore.h>

#include <cerrno>

#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "runtime/text/format.h"
#include "sync/internals.h"

namespace runtime::syncers {

using exceptions_namespace::semaphore_exception;

namespace {

[[noreturn]] void raise_failure(const char* format) {
  semaphore_exception::raise("%s", sys::last_error_msg(format).c_str());
}

}  // namespace

struct semaphore_record {
  sem_t handle;
};

// The count is bounded by SEM_VALUE_MAX (0x7FFFFFFF): a larger initial count or a post
// beyond it fails.
semaphore::semaphore(unsigned initial_count) : record_(new semaphore_record) {
  if (sem_init(&record_->handle, 0, initial_count) != 0) {
    // The saved errno is restored after delete, so the message describes the sem_init failure.
    error_saver_t saver;
    delete record_;
    errno = saver.std_error;
    raise_failure("unable to create semaphore because of %s");
  }
  detail::semaphore::ctor.add(1);
}

semaphore::~semaphore() {
  detail::semaphore::dtor.add(1);
  sem_destroy(&record_->handle);
  delete record_;
}

void semaphore::post() {
  detail::semaphore::free.add(1);
  if (sem_post(&record_->handle) != 0) raise_failure("unable to post semaphore because of %s");
}

void semaphore::wait() {
  detail::semaphore::take.add(1);
  int rc;
  // A wait interrupted by a signal handler returns EINTR and is simply restarted.
  while ((rc = sem_wait(&record_->handle)) != 0 && errno == EINTR) {
  }
  if (rc != 0) raise_failure("unable to wait semaphore because of %s");
}

bool semaphore::timed_wait(unsigned milliseconds) {
  int rc;
  if (milliseconds == detail::k_infinite_ms) {
    while ((rc = sem_wait(&record_->handle)) != 0 && errno == EINTR) {
    }
  } else {
    // The deadline is computed once, so restarts after EINTR keep the original limit.
    const timespec deadline = detail::monotonic_after(milliseconds);
    while ((rc = sem_clockwait(&record_->handle, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
  }
  // ETIMEDOUT means the count stayed zero until the deadline, and yields false.
  if (rc != 0 && errno != ETIMEDOUT) raise_failure("unable to wait semaphore because of %s");
  (rc == 0 ? detail::semaphore::take : detail::semaphore::tried).add(1);
  return rc == 0;
}

bool semaphore::wait(const timegap_t& timeout) {
  if (timeout.is_infinite()) {
    wait();
    return true;
  }
  return timed_wait(detail::wait_milliseconds(timeout));
}

bool semaphore::wait(const timestamp_t& deadline) {
  timegap_t gap;
  // A passed deadline returns false without calling into the semaphore.
  if (!detail::gap_until(deadline, gap)) {
    detail::semaphore::tried.add(1);
    return false;
  }
  return wait(gap);
}

bool semaphore::try_wait() {
  int rc;
  while ((rc = sem_trywait(&record_->handle)) != 0 && errno == EINTR) {
  }
  // EAGAIN means the count was zero, a normal false result.
  if (rc != 0 && errno != EAGAIN) raise_failure("semaphore try_wait failed because of %s");
  (rc == 0 ? detail::semaphore::take : detail::semaphore::tried).add(1);
  return rc == 0;
}

}  // namespace runtime::syncers
