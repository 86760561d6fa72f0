// The one-shot timer of the network library, driven by an asio io_context and handed out as a
// shared handle. It runs on a monotonic clock of nanoseconds, so a wall-clock change moves no
// expiry.
//
//   network::timers::sh_steady t = network::timers::steady::create(io);
//   t->expires_after(runtime::timegap_t(30, 0));
//   t->async_wait([](const std::error_code& ec) { if (!ec) on_timeout(); });
//
// A new timer is expired already: a wait started before it is armed completes at once. Arming
// it again, cancelling it or destroying it ends the waits in progress with
// asio::error::operation_aborted. Like every asio I/O object it is used by one thread at a time;
// its handlers run on a thread that runs the io_context.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

#include "runtime/stats/atomic.h"
#include "runtime/time/timegap.h"
#include "runtime/time/timestamp.h"

namespace asio {
class io_context;
}

namespace network::timers {

class steady;
using sh_steady = std::shared_ptr<steady>;

class steady {
 public:
  // KSTCSD_NETWORK_STIMER_DEBUG: traces of every timer ("Timer/Debug").
  static bool DEBUG;

  struct stat {
    static runtime::atomic::value64u_t ctor;    // timers made
    static runtime::atomic::value64u_t dtor;    // timers destroyed
    static runtime::atomic::value64u_t wait;    // waits started
    static runtime::atomic::value64u_t done;    // waits that reached the expiry
    static runtime::atomic::value64u_t cancel;  // cancel calls
  };

  static sh_steady create(asio::io_context& io);

  virtual ~steady();
  // Time left until the expiry; 0 once it has passed.
  virtual runtime::timegap_t expires_from_now() = 0;
  // Arms the timer `gap` from now (an expiry beyond the clock's range is put at its end);
  // returns the number of waits cancelled.
  virtual std::size_t expires_after(const runtime::timegap_t& gap) = 0;
  // The expiry as a wall-clock time.
  virtual runtime::timestamp_t expiry() = 0;
  // Arms the timer at a wall-clock time: the wait is measured from now on the monotonic
  // clock, so setting the wall clock later does not move it. A time already past expires at
  // once. Returns the number of waits cancelled.
  virtual std::size_t expires_at(const runtime::timestamp_t& when) = 0;
  // Starts a wait; the handler gets no error at the expiry and operation_aborted when the wait
  // is cancelled. An empty handler raises std::bad_function_call when the wait ends.
  virtual void async_wait(std::function<void(const std::error_code&)> handler) = 0;
  // Cancels the waits in progress and returns their number; a failure is reported in `error`.
  virtual std::size_t cancel(std::error_code& error) = 0;
  // The same, raising std::system_error ("cancel") on failure.
  virtual std::size_t cancel() = 0;
  virtual asio::io_context& get_io_context() = 0;

 protected:
  steady() = default;
  steady(const steady&) = delete;
  steady& operator=(const steady&) = delete;
};

}  // namespace network::timers
