// Started threads.
//
// lwp_t::start runs a body function on a new thread, either as a thread of a group
// (thread_group_t: named "<group>:<n>", joinable, accounted in the group) or as a detached
// thread with a name of its own (which cannot be joined). Whatever the body throws is
// dropped; the thread ends normally all the same. The thread object lives while any
// lwp_t::shared handle, or the running thread itself, holds it.
#pragma once

#include <functional>
#include <memory>

#include "runtime/init/tunables.h"
#include "runtime/stats/atomic.h"
#include "runtime/thread/runnable.h"
#include "runtime/time/timegap.h"

namespace runtime {

class thread_group_t;

namespace lwp {
class impl;
}

class lwp_t : public virtual runnable_t {
 public:
  using shared = std::shared_ptr<lwp_t>;

  // Waits at most `limit` (the largest gap: without limit) for the thread's end. True once
  // it has ended; false on time-out, and at once for a thread that cannot be joined (with
  // ERROR_ACCESS_DENIED and EINVAL as the last errors). A thread joining itself raises
  // BUG_exception "joining self".
  virtual bool join(const timegap_t& limit) = 0;

  // Starts a thread of `group`. `describe`, when set, gives the thread's type text. Raises
  // lwp_exception "unable to create LWP \"%s\" because of %s" when the system refuses, and
  // std::length_error "list too long" when the group already has 0x0FFFFFFF threads.
  static shared start(thread_group_t& group, std::function<void()> body, std::function<const char*()> describe);
  // Starts a detached thread named `name`.
  static shared start(const char* name, std::function<void()> body, std::function<const char*()> describe);

 private:
  static shared launch(const std::shared_ptr<lwp::impl>& object);
};

namespace lwp {

namespace stat {
extern atomic::value64u_t ctor;     // thread objects built
extern atomic::value64u_t dtor;     // thread objects destroyed
extern atomic::value64u_t joined;   // successful joins
extern atomic::value64u_t garbage;  // never counted
}  // namespace stat

}  // namespace lwp
}  // namespace runtime
