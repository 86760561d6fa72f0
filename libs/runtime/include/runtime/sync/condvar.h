// Condition variable over a caller's mutex. A single-wake condvar wakes one waiter per
// signal (a signal with no waiter is lost); a broadcast condvar wakes every waiter, and its
// signal returns only after each thread that was waiting has left its wait.
#pragma once

#include "runtime/sync/mutex.h"
#include "runtime/time/timegap.h"
#include "runtime/time/timestamp.h"

namespace runtime::syncers {

struct condvar_record;

class condvar {
 public:
  explicit condvar(bool broadcast = false) : condvar(true, broadcast) {}
  ~condvar();
  condvar(const condvar&) = delete;
  condvar& operator=(const condvar&) = delete;

  void signal();
  // Releases `m` (held by the caller), waits and retakes `m`, also when an error is raised.
  void wait(mutex& m);
  // True when signalled, false on timeout; the infinite gap or deadline waits without limit.
  // A deadline already past returns false at once and leaves `m` held throughout.
  bool wait(mutex& m, const timegap_t& timeout);
  bool wait(mutex& m, const timestamp_t& deadline);

 private:
  condvar(bool counted, bool broadcast);
  friend class rwlock;

  bool timed_wait(mutex& m, unsigned milliseconds);

  condvar_record* record_;
  bool counted_;
  bool broadcast_;
};

}  // namespace runtime::syncers
