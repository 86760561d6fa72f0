// A counting semaphore (at most 0x7FFFFFFF).
#pragma once

#include "runtime/time/timegap.h"
#include "runtime/time/timestamp.h"

namespace runtime::syncers {

struct semaphore_record;

class semaphore {
 public:
  explicit semaphore(unsigned initial_count = 0);
  ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  void post();
  void wait();
  // True when a unit was taken in time; the infinite gap or deadline waits without limit.
  bool wait(const timegap_t& timeout);
  bool wait(const timestamp_t& deadline);
  bool try_wait();

 private:
  bool timed_wait(unsigned milliseconds);

  semaphore_record* record_;
};

}  // namespace runtime::syncers
