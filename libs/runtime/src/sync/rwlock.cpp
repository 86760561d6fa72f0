/*
 * Builds a reader-writer lock from an internal mutex and two condition variables. holders_ counts
 * shared holders; it is -1 while one thread holds the lock exclusively, recorded in writer_, and 0
 * when free. Every change to it and to the waiting counts happens under internal_. write_prefered
 * chooses whether waiting writers block new readers and are woken first on unlock.
 */
#include "runtime/sync/rwlock.h"

#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "runtime/sync/guards.h"
#include "sync/internals.h"

namespace runtime::syncers {

bool rwlock::write_prefered = false;

namespace {

// Counts a thread into a waiting group for the length of one wait.
class waiting_scope {
 public:
  // The count is raised for exactly one wait and lowered by the destructor even if the wait
  // throws, so unlock sees only threads that are really waiting.
  explicit waiting_scope(int& count) : count_(count) { ++count_; }
  ~waiting_scope() { --count_; }
  waiting_scope(const waiting_scope&) = delete;
  waiting_scope& operator=(const waiting_scope&) = delete;

 private:
  int& count_;
};

}  // namespace

rwlock::rwlock()
    : internal_(false),
      readers_cv_(false, true),
      writers_cv_(false, false),
      waiting_readers_(0),
      waiting_writers_(0),
      holders_(0),
      writer_(0) {
  detail::rwlock::ctor.add(1);
}

rwlock::~rwlock() { detail::rwlock::dtor.add(1); }

void rwlock::slock() {
  detail::rwlock::stake.add(1);
  xlock_guard guard(internal_);
  // The exclusive holder would wait for itself for ever.
  if (holders_ < 0 && writer_ == detail::self()) {
    exceptions_namespace::mutex_exception::raise("unable to lock critical section recursively");
  }
  // With write_prefered, a waiting writer holds back new readers even while only readers hold the
  // lock, so writers are not starved.
  while (holders_ < 0 || (write_prefered && waiting_writers_ > 0)) {
    waiting_scope waiting(waiting_readers_);
    readers_cv_.wait(internal_);
  }
  ++holders_;
}

void rwlock::xlock() {
  detail::rwlock::xtake.add(1);
  xlock_guard guard(internal_);
  if (holders_ < 0 && writer_ == detail::self()) {
    exceptions_namespace::mutex_exception::raise("unable to lock critical section recursively");
  }
  // Exclusive access needs zero holders, shared or exclusive.
  while (holders_ != 0) {
    waiting_scope waiting(waiting_writers_);
    writers_cv_.wait(internal_);
  }
  holders_ = -1;
  writer_ = detail::self();
}

bool rwlock::try_slock() {
  detail::rwlock::stake.add(1);
  xlock_guard guard(internal_);
  // Applies the same admission rule as slock without waiting; the attempt is counted in stake
  // whether or not it succeeds.
  if (holders_ < 0 || (write_prefered && waiting_writers_ > 0)) return false;
  ++holders_;
  return true;
}

bool rwlock::try_xlock() {
  detail::rwlock::xtake.add(1);
  xlock_guard guard(internal_);
  if (holders_ != 0) return false;
  holders_ = -1;
  writer_ = detail::self();
  return true;
}

void rwlock::unlock() {
  detail::rwlock::free.add(1);
  condvar* wake = nullptr;
  {
    xlock_guard guard(internal_);
    if (holders_ > 0) {
      --holders_;
    } else if (holders_ == -1) {
      holders_ = 0;
      writer_ = 0;
    }
    // Writers are woken only once the lock is free, since they could not enter otherwise; woken
    // readers re-check their condition in slock.
    if (write_prefered) {
      if (waiting_writers_ > 0) {
        if (holders_ == 0) wake = &writers_cv_;
      } else if (waiting_readers_ >= 1) {
        wake = &readers_cv_;
      }
    } else if (waiting_readers_ >= 1) {
      wake = &readers_cv_;
    } else if (waiting_writers_ >= 1 && holders_ == 0) {
      wake = &writers_cv_;
    }
  }
  // The signal is sent after internal_ is released, so the woken thread can take it at once.
  if (wake != nullptr) wake->signal();
}

}  // namespace runtime::syncers
