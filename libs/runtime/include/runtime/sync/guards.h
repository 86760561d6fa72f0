// Scope guards: xlock_guard takes a mutex, rmutex or rwlock exclusively (or locks a
// spinlock), slock_guard takes an rwlock shared; both release on destruction unless
// released early.
#pragma once

#include "runtime/sync/mutex.h"
#include "runtime/sync/rwlock.h"
#include "runtime/sync/spinlock.h"

namespace runtime::syncers {

template <class Lock>
class xlock_guard {
 public:
  explicit xlock_guard(Lock& lock) : lock_(&lock) {
    if constexpr (requires { lock.xlock(); }) lock.xlock();
    else lock.lock();
  }
  ~xlock_guard() { release(); }
  xlock_guard(const xlock_guard&) = delete;
  xlock_guard& operator=(const xlock_guard&) = delete;

  void release() {
    if (lock_ != nullptr) {
      Lock* l = lock_;
      lock_ = nullptr;
      l->unlock();
    }
  }

 private:
  Lock* lock_;
};

class slock_guard {
 public:
  explicit slock_guard(rwlock& lock) : lock_(&lock) { lock.slock(); }
  ~slock_guard() { release(); }
  slock_guard(const slock_guard&) = delete;
  slock_guard& operator=(const slock_guard&) = delete;

  void release() {
    if (lock_ != nullptr) {
      rwlock* l = lock_;
      lock_ = nullptr;
      l->unlock();
    }
  }

 private:
  rwlock* lock_;
};

}  // namespace runtime::syncers
