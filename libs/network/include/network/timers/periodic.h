// A repeating timer with subscribers: every period it posts each subscriber's handler to the
// io_context as a job of its own, with the flag false. The next tick comes one period after a
// tick has run (late ticks are not made up for). Stopping it ends the run with one more tick
// that tells only the subscribers that asked for it, with the flag true.
//
//   network::timers::sh_periodic p = network::timers::periodic::create(io, runtime::timegap_t(1, 0));
//   auto* c = p->subscribe([](bool cancelled) { if (!cancelled) refresh(); }, false);
//   p->start();
//   ...
//   p->unsubscribe(c);
//
// start, stop, subscribe and unsubscribe may be called from any thread while ticks run; with
// several threads running the io_context, handlers of one tick may run at the same time. A
// handler's exception leaves the io_context's run call of the thread that ran it.
#pragma once

#include <functional>
#include <memory>

#include "runtime/stats/atomic.h"
#include "runtime/time/timegap.h"

namespace asio {
class io_context;
}

namespace network::timers {

class periodic;
using sh_periodic = std::shared_ptr<periodic>;

class periodic {
 public:
  // One subscriber: identifies it for unsubscribe.
  class client;

  // KSTCSD_NETWORK_PTIMER_DEBUG: traces of every periodic timer ("Timer/Debug").
  static bool DEBUG;

  struct stat {
    static runtime::atomic::value64u_t ctor;     // timers made
    static runtime::atomic::value64u_t dtor;     // timers destroyed
    static runtime::atomic::value64u_t handler;  // subscriber calls
    static runtime::atomic::value64u_t signal;   // ticks
  };

  // A stopped timer; nothing happens until start.
  static sh_periodic create(asio::io_context& io, const runtime::timegap_t& period);

  virtual ~periodic();
  // Arms the timer for one period; called again, the period starts anew.
  virtual void start() = 0;
  // Cancels the timer.
  virtual void stop() = 0;
  // Adds a subscriber; `also_when_cancelled` asks to be told of the tick that ends a run.
  virtual client* subscribe(std::function<void(bool cancelled)> handler, bool also_when_cancelled) = 0;
  // Removes a subscriber; an unknown one changes nothing. A job posted before still runs.
  virtual void unsubscribe(client* subscriber) = 0;
  virtual asio::io_context& get_io_context() = 0;

 protected:
  periodic() = default;
  periodic(const periodic&) = delete;
  periodic& operator=(const periodic&) = delete;
};

}  // namespace network::timers
