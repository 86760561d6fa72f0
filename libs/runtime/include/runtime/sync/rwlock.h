// Reader/writer lock: many shared holders or one exclusive holder. With write_prefered a
// reader that arrives while a writer waits lets the writer go first; without it waiting
// readers are woken before waiting writers.
#pragma once

#include "runtime/sync/condvar.h"
#include "runtime/sync/mutex.h"

namespace runtime::syncers {

class rwlock {
 public:
  rwlock();
  ~rwlock();
  rwlock(const rwlock&) = delete;
  rwlock& operator=(const rwlock&) = delete;

  void slock();
  // Raises mutex_exception when the caller already holds the lock exclusively.
  void xlock();
  bool try_slock();
  bool try_xlock();
  // Releases whichever hold the caller has.
  void unlock();

  // Writer preference, from KSTCSD_RWLOCK_WRITEPREFERED at load.
  static bool write_prefered;

 private:
  mutex internal_;
  condvar readers_cv_;
  condvar writers_cv_;
  int waiting_readers_;
  int waiting_writers_;
  // Shared holders when positive, -1 while held exclusively, 0 when free.
  int holders_;
  // The exclusive holder, to refuse its relock.
  unsigned long writer_;
};

}  // namespace runtime::syncers
