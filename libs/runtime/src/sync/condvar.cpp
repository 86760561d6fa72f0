#include "runtime/sync/condvar.h"

#include <semaphore.h>

#include <cerrno>
#include <memory>

#include "runtime/exceptions/kinds.h"
#include "runtime/sync/counters.h"
#include "runtime/text/format.h"
#include "sync/internals.h"

namespace runtime::syncers {

using exceptions_namespace::condvar_exception;

namespace {

// The threads woken by one broadcast; the broadcaster waits on `done` until the last of
// them has left its wait.
struct broadcast_round {
  int remaining = 0;
  sem_t done;
};

// One waiting thread, on its own stack. It is woken through its own semaphore, so a wake-up
// reaches exactly the thread it was meant for.
struct waiter_node {
  waiter_node* prev = nullptr;
  waiter_node* next = nullptr;
  sem_t wake;
  bool woken = false;
  broadcast_round* round = nullptr;

  waiter_node() { sem_init(&wake, 0, 0); }
  ~waiter_node() { sem_destroy(&wake); }
};

[[noreturn]] void raise_wait_failure(const char* what) {
  error_saver_t saver;
  condvar_exception::raise("unable to wait condvar %s because of %s", what, get_last_error(saver).c_str());
}

}  // namespace

struct condvar_record {
  mutex_record* internal;
  // Threads inside a wait, woken or not.
  int waiters = 0;
  // Threads not yet woken, oldest first.
  waiter_node* head = nullptr;
  waiter_node* tail = nullptr;

  void push(waiter_node* node) {
    node->prev = tail;
    node->next = nullptr;
    if (tail != nullptr) tail->next = node;
    else head = node;
    tail = node;
  }

  void unlink(waiter_node* node) {
    if (node->prev != nullptr) node->prev->next = node->next;
    else head = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    else tail = node->prev;
    node->prev = node->next = nullptr;
  }

  // Under the internal lock: the node joins the waiters.
  void enter(waiter_node* node) {
    record_xlock(internal, k_mutex_counters);
    ++waiters;
    push(node);
    record_unlock(internal, k_mutex_counters);
  }

  // enter, then the caller's mutex is let go; when that fails the node leaves again.
  void enter_releasing(waiter_node* node, mutex& m) {
    enter(node);
    try {
      m.unlock();
    } catch (...) {
      leave(node);
      throw;
    }
  }

  // Under the internal lock: the node leaves; true when it had been woken. The last thread
  // of a broadcast tells the broadcaster.
  bool leave(waiter_node* node) {
    record_xlock(internal, k_mutex_counters);
    --waiters;
    const bool woken = node->woken;
    if (!woken) unlink(node);
    else if (node->round != nullptr && --node->round->remaining == 0) sem_post(&node->round->done);
    record_unlock(internal, k_mutex_counters);
    return woken;
  }
};

condvar::condvar(bool counted, bool broadcast) : record_(nullptr), counted_(counted), broadcast_(broadcast) {
  std::unique_ptr<condvar_record> record(new condvar_record{nullptr});
  record->internal = create_mutex_record();
  record_ = record.release();
  if (counted_) detail::condvar::ctor.add(1);
}

condvar::~condvar() {
  if (counted_) detail::condvar::dtor.add(1);
  destroy_mutex_record(record_->internal);
  delete record_;
}

void condvar::signal() {
  detail::condvar::free.add(1);
  condvar_record& r = *record_;
  if (!broadcast_) {
    record_xlock(r.internal, k_mutex_counters);
    if (waiter_node* node = r.head) {
      r.unlink(node);
      node->woken = true;
      sem_post(&node->wake);
    }
    record_unlock(r.internal, k_mutex_counters);
    return;
  }

  broadcast_round round;
  sem_init(&round.done, 0, 0);
  record_xlock(r.internal, k_mutex_counters);
  while (waiter_node* node = r.head) {
    r.unlink(node);
    node->woken = true;
    node->round = &round;
    ++round.remaining;
    sem_post(&node->wake);
  }
  const bool any = round.remaining > 0;
  record_unlock(r.internal, k_mutex_counters);
  if (any) {
    int rc;
    while ((rc = sem_wait(&round.done)) != 0 && errno == EINTR) {
    }
    // The last waiter posts `done` under the internal lock: passing through it once more
    // makes sure that it has let go of `round`.
    record_xlock(r.internal, k_mutex_counters);
    record_unlock(r.internal, k_mutex_counters);
    if (rc != 0) {
      sem_destroy(&round.done);
      raise_wait_failure("event");
    }
  }
  sem_destroy(&round.done);
}

void condvar::wait(mutex& m) {
  detail::condvar::take.add(1);
  waiter_node node;
  record_->enter_releasing(&node, m);
  int rc;
  while ((rc = sem_wait(&node.wake)) != 0 && errno == EINTR) {
  }
  const int failure = rc != 0 ? errno : 0;
  record_->leave(&node);
  m.xlock();
  if (failure != 0) {
    errno = failure;
    raise_wait_failure("semaphore");
  }
}

bool condvar::timed_wait(mutex& m, unsigned milliseconds) {
  waiter_node node;
  record_->enter_releasing(&node, m);
  int failure = 0;
  if (milliseconds == detail::k_infinite_ms) {
    int rc;
    while ((rc = sem_wait(&node.wake)) != 0 && errno == EINTR) {
    }
    if (rc != 0) failure = errno;
  } else {
    const timespec deadline = detail::monotonic_after(milliseconds);
    int rc;
    while ((rc = sem_clockwait(&node.wake, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    if (rc != 0 && errno != ETIMEDOUT) failure = errno;
  }
  // A wake-up that raced with the timeout still counts: the node says whether it came.
  const bool woken = record_->leave(&node);
  m.xlock();
  if (failure != 0 && !woken) {
    errno = failure;
    raise_wait_failure("semaphore");
  }
  (woken ? detail::condvar::take : detail::condvar::tried).add(1);
  return woken;
}

bool condvar::wait(mutex& m, const timegap_t& timeout) {
  if (timeout.is_infinite()) {
    wait(m);
    return true;
  }
  return timed_wait(m, detail::wait_milliseconds(timeout));
}

bool condvar::wait(mutex& m, const timestamp_t& deadline) {
  timegap_t gap;
  if (!detail::gap_until(deadline, gap)) {
    detail::condvar::tried.add(1);
    return false;
  }
  return wait(m, gap);
}

}  // namespace runtime::syncers
