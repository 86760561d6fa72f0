// An event: signalled or not; an auto-reset event lets one waiter through per signal, a
// manual-reset one stays signalled until reset.
#pragma once

#include <memory>

#include "runtime/time/timegap.h"
#include "runtime/time/timestamp.h"

namespace runtime::syncers {

struct event_record;

class event {
 public:
  explicit event(bool initially_signalled = false, bool manual_reset = false);
  ~event();
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  void signal();
  void reset();
  void wait();
  // True when signalled in time; the infinite gap or deadline waits without limit.
  bool wait(const timegap_t& timeout);
  bool wait(const timestamp_t& deadline);
  bool try_wait();

 private:
  bool timed_wait(unsigned milliseconds);

  event_record* record_;
};

using sh_event = std::shared_ptr<event>;

}  // namespace runtime::syncers
